// The recovery letter image: a QR of the card's fingerprint in the middle,
// the 32 glyph pairs scattered around it on a striped ground, joined in order
// by the line the reader follows. Every drawing differs; every drawing reads
// back to the same card.
import qrcode from "qrcode-generator";
import { LETTER_FONT, RecoveryLetterError, card_to_glyphs, cryptoRandom, type Random } from "./glyph-card";

export const LETTER_WIDTH = 1480;
export const LETTER_HEIGHT = 2100;
export const QR_MODULE_PX = 6;
export const QR_QUIET_MODULES = 2;
const FINGERPRINT = /^[A-Z2-7]{26}$/;

export interface PlacedPair {
  text: string;
  x: number;
  y: number;
  size: number;
  angle: number;
}

export interface Stripes {
  colours: [string, string];
  angle: number;
  width: number;
}

export interface LetterPlan {
  modules: boolean[][];
  qr: { x: number; y: number; side: number };
  pairs: PlacedPair[];
  stripes: Stripes[];
  bends: number[];
}

export function qrModules(fingerprint: string): boolean[][] {
  if (!FINGERPRINT.test(fingerprint)) {
    throw new RecoveryLetterError("RECOVERY_LETTER_FINGERPRINT_INVALID", "A impressao da carta nao e base32 de 26 caracteres.");
  }
  const qr = qrcode(0, "Q");
  qr.addData(fingerprint, "Alphanumeric");
  qr.make();
  const n = qr.getModuleCount();
  return Array.from({ length: n }, (_, r) => Array.from({ length: n }, (_, c) => qr.isDark(r, c)));
}

function hsl(random: Random): string {
  const h = Math.floor(random() * 360);
  const s = 65 + Math.floor(random() * 31);
  const l = 35 + Math.floor(random() * 31);
  return `hsl(${h} ${s}% ${l}%)`;
}

/** Everything random about one drawing, decided before any pixel is drawn. */
export function planLetter(
  card: string,
  fingerprint: string,
  drawable: (cp: number) => boolean,
  random: Random = cryptoRandom,
  width = LETTER_WIDTH,
  height = LETTER_HEIGHT,
): LetterPlan {
  const texts = card_to_glyphs(card, drawable, random);
  const modules = qrModules(fingerprint);
  const side = (modules.length + 2 * QR_QUIET_MODULES) * QR_MODULE_PX;
  const qr = { x: Math.round((width - side) / 2), y: Math.round((height - side) / 2), side };
  const padX = 0.055 * width;
  const padY = 0.035 * width;
  const insideQr = (x: number, y: number) =>
    x > qr.x - padX && x < qr.x + side + padX && y > qr.y - padY && y < qr.y + side + padY;
  const pairs: PlacedPair[] = [];
  for (const text of texts) {
    const size = width * (0.034 + random() * 0.008);
    const angle = (random() - 0.5) * 0.25;
    let placed: PlacedPair | null = null;
    for (let d = 0.105; d > 0.05 - 1e-9 && !placed; d -= 0.005) {
      for (let t = 0; t < 3000; t++) {
        const x = width * (0.1 + random() * 0.8);
        const y = height * (0.07 + random() * 0.84);
        if (insideQr(x, y)) continue;
        const far = pairs.every((p) => Math.hypot((p.x - x) / width, (p.y - y) / height) > d);
        if (far) {
          placed = { text, x, y, size, angle };
          break;
        }
      }
    }
    if (!placed) throw new RecoveryLetterError("RECOVERY_CARD_INVALID", "Sem espaco livre na folha para o par.");
    pairs.push(placed);
  }
  const stripes: Stripes[] = [];
  for (let i = 0; i < 4; i++) {
    stripes.push({ colours: [hsl(random), hsl(random)], angle: random() * Math.PI, width: 4 + Math.floor(random() * 60) });
  }
  const bends = pairs.slice(1).map(() => (random() - 0.5) * 0.16 * width);
  return { modules, qr, pairs, stripes, bends };
}

type Ctx = CanvasRenderingContext2D;

function drawStripes(ctx: Ctx, s: Stripes, width: number, height: number): void {
  const reach = Math.hypot(width, height);
  ctx.save();
  ctx.translate(width / 2, height / 2);
  ctx.rotate(s.angle);
  for (let x = -reach, i = 0; x < reach; x += s.width, i++) {
    ctx.fillStyle = s.colours[i % 2];
    ctx.fillRect(x, -reach, s.width, 2 * reach);
  }
  ctx.restore();
}

// Our mark: a ring with a key's bit, dark on the light square.
function drawLogo(ctx: Ctx, cx: number, cy: number, r: number): void {
  ctx.save();
  ctx.strokeStyle = "#050505";
  ctx.fillStyle = "#050505";
  ctx.lineWidth = r * 0.22;
  ctx.beginPath();
  ctx.arc(cx, cy - r * 0.18, r * 0.42, 0, Math.PI * 2);
  ctx.stroke();
  ctx.fillRect(cx - r * 0.09, cy + r * 0.2, r * 0.18, r * 0.62);
  ctx.fillRect(cx, cy + r * 0.56, r * 0.3, r * 0.14);
  ctx.restore();
}

export function drawLetter(ctx: Ctx, plan: LetterPlan, width = LETTER_WIDTH, height = LETTER_HEIGHT): void {
  ctx.globalCompositeOperation = "source-over";
  plan.stripes.forEach((s, i) => {
    ctx.globalCompositeOperation = i === 0 ? "source-over" : "difference";
    drawStripes(ctx, s, width, height);
  });
  ctx.globalCompositeOperation = "source-over";
  ctx.fillStyle = "rgba(8, 12, 22, 0.84)";
  ctx.fillRect(0, 0, width, height);

  // The line first, so it never crosses the code.
  ctx.strokeStyle = "#52e6c2";
  ctx.lineWidth = 1.4;
  for (let i = 1; i < plan.pairs.length; i++) {
    const a = plan.pairs[i - 1];
    const b = plan.pairs[i];
    const ay = a.y + a.size * 0.75;
    const by = b.y + b.size * 0.75;
    const mx = (a.x + b.x) / 2;
    const my = (ay + by) / 2;
    const len = Math.hypot(b.x - a.x, by - ay) || 1;
    const bend = plan.bends[i - 1];
    ctx.beginPath();
    ctx.moveTo(a.x, ay);
    ctx.quadraticCurveTo(mx + (-(by - ay) / len) * bend, my + ((b.x - a.x) / len) * bend, b.x, by);
    ctx.stroke();
  }

  const { qr, modules } = plan;
  const m = QR_MODULE_PX;
  ctx.fillStyle = "#e4e4e4";
  ctx.fillRect(qr.x, qr.y, qr.side, qr.side);
  ctx.fillStyle = "#050505";
  const ox = qr.x + QR_QUIET_MODULES * m;
  const oy = qr.y + QR_QUIET_MODULES * m;
  for (let r = 0; r < modules.length; r++) {
    for (let c = 0; c < modules.length; c++) if (modules[r][c]) ctx.fillRect(ox + c * m, oy + r * m, m, m);
  }
  // The logo hides the centre 5 × 5 modules; level Q restores them.
  const first = Math.floor(modules.length / 2) - 2;
  const lx = ox + (first + 0.4) * m;
  const ly = oy + (first + 0.4) * m;
  const ls = (5 - 0.8) * m;
  ctx.fillStyle = "#e4e4e4";
  ctx.fillRect(lx, ly, ls, ls);
  drawLogo(ctx, lx + ls / 2, ly + ls / 2, ls / 2);

  for (const p of plan.pairs) {
    ctx.save();
    ctx.translate(p.x, p.y);
    ctx.rotate(p.angle);
    ctx.font = `${p.size.toFixed(1)}px ${LETTER_FONT}`;
    ctx.textBaseline = "middle";
    ctx.textAlign = "center";
    const w = ctx.measureText(p.text).width;
    ctx.fillStyle = "#050505";
    ctx.fillRect(-w / 2 - 12, -p.size * 0.7, w + 24, p.size * 1.4);
    ctx.fillStyle = "#e4e4e4";
    ctx.fillText(p.text, 0, 0);
    ctx.restore();
  }
}

/** Draws a letter in a fresh canvas and answers the PNG's base64. */
export async function renderLetterPng(
  plan: LetterPlan,
  makeCanvas: () => HTMLCanvasElement | null = () => (typeof document === "undefined" ? null : document.createElement("canvas")),
): Promise<string> {
  const canvas = makeCanvas();
  const ctx = canvas?.getContext("2d") ?? null;
  if (!canvas || !ctx) throw new RecoveryLetterError("RECOVERY_LETTER_CANVAS_UNAVAILABLE", "Sem canvas 2D para a carta.");
  canvas.width = LETTER_WIDTH;
  canvas.height = LETTER_HEIGHT;
  drawLetter(ctx, plan);
  const url = canvas.toDataURL("image/png");
  const comma = url.indexOf(",");
  if (!url.startsWith("data:image/png") || comma < 0) {
    throw new RecoveryLetterError("RECOVERY_LETTER_CANVAS_UNAVAILABLE", "O canvas nao exportou PNG.");
  }
  canvas.width = 0;
  canvas.height = 0;
  return url.slice(comma + 1);
}
