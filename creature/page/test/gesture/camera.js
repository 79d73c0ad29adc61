// The page's camera through a thin wrapper, run before the page's own code:
// ?camera=refuse refuses it, =stall gives a canvas that stops sending frames,
// =frames draws the pictures of window.__frames ([url, frames]...) at 15 fps
// over and over, and anything else is the browser's own (fake) camera. Every
// stream is kept, so a test can see it released or tell a track its camera
// went away.
(() => {
  const mode = new URLSearchParams(location.search).get('camera') || 'real';
  const cam = window.__camera = { mode, streams: [] };
  const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
  const canvas_stream = (paint, frames) => {
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 240;
    const g = canvas.getContext('2d');
    const s = canvas.captureStream(15);
    let n = 0;
    const timer = setInterval(() => {
      if (frames !== undefined && n >= frames) return clearInterval(timer);
      paint(g, n++);
    }, 1000 / 15);
    return s;
  };
  navigator.mediaDevices.getUserMedia = async (c) => {
    let s;
    if (cam.mode === 'refuse') throw new DOMException('Permission denied', 'NotAllowedError');
    if (cam.mode === 'stall') {
      s = canvas_stream((g, n) => { g.fillStyle = 'rgb(' + (n * 7) % 255 + ',80,90)'; g.fillRect(0, 0, 320, 240); }, 20);
    } else if (cam.mode === 'frames') {
      const pictures = await Promise.all(window.__frames.map(async ([url, count]) => {
        const img = new Image();
        img.src = url;
        await img.decode();
        return [img, count];
      }));
      const total = pictures.reduce((a, [, c]) => a + c, 0);
      s = canvas_stream((g, n) => {
        let k = n % total;
        for (const [img, count] of pictures) {
          if (k < count) return g.drawImage(img, 0, 0);
          k -= count;
        }
      });
    } else s = await real(c);
    cam.streams.push(s);
    return s;
  };
  cam.live = () => cam.streams.flatMap((s) => s.getTracks()).filter((t) => t.readyState === 'live').length;
  cam.lose = () => { for (const s of cam.streams) for (const t of s.getVideoTracks()) t.dispatchEvent(new Event('ended')); };
})();
