// The input kit shared by the runtime's and the creature's pages: presses
// toward four directions ("si" left, "ps" up, "ga" right, "om" down) from the
// keyboard, a mouse drag, a touch swipe or a wheel gesture, plus taps and
// holds as their own events. Framework-free; every listener goes on destroy.
const KEYS = { ArrowLeft: "si", ArrowUp: "ps", ArrowRight: "ga", ArrowDown: "om" };
const DIRECTIONS = ["si", "ps", "ga", "om"];
const KINDS = ["keyboard", "mouse", "touch", "wheel", "voice", "camera", "orientation", "gesture"];
/** The direction of a movement along its dominant axis (screen y grows downwards). */
export function directionOf(dx, dy) {
    if (Math.abs(dx) >= Math.abs(dy))
        return dx < 0 ? "si" : "ga";
    return dy < 0 ? "ps" : "om";
}
function enabledKinds(kinds) {
    const out = new Set();
    const add = (k) => {
        if (typeof k === "string" && KINDS.includes(k))
            out.add(k);
    };
    if (kinds instanceof Set || Array.isArray(kinds))
        for (const k of kinds)
            add(k);
    else if (kinds && typeof kinds === "object")
        for (const [k, v] of Object.entries(kinds))
            if (v)
                add(k);
    return out;
}
function editable(t) {
    const el = t;
    if (!el || typeof el.tagName !== "string")
        return false;
    return el.isContentEditable === true || ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName.toUpperCase());
}
export function install(target, options = {}, kinds = []) {
    const holdMs = options.hold_ms ?? 500;
    const tapMs = options.tap_ms ?? 300;
    const swipePx = options.swipe_px ?? 48;
    const wheelGap = options.wheel_gap_ms ?? 250;
    const now = options.now ?? (() => Date.now());
    const enabled = enabledKinds(kinds);
    const press = { si: new Set(), ps: new Set(), ga: new Set(), om: new Set() };
    const release = { si: new Set(), ps: new Set(), ga: new Set(), om: new Set() };
    const prompts = new Set();
    const taps = new Set();
    const holds = new Set();
    const bound = [];
    let destroyed = false;
    const call = (set, ev) => {
        for (const fn of [...set]) {
            try {
                fn(ev);
            }
            catch {
                // one handler's fault does not stop the others
            }
        }
    };
    const fire = (direction, kind) => call(press[direction], { direction, kind });
    const lift = (direction, kind) => call(release[direction], { direction, kind });
    // A swipe or a wheel gesture has no lasting contact: its release follows at once.
    const flick = (direction, kind) => {
        fire(direction, kind);
        lift(direction, kind);
    };
    const listen = (type, fn, opts, on = target) => {
        const wrapped = fn;
        on.addEventListener(type, wrapped, opts);
        bound.push([on, type, wrapped, opts]);
    };
    // Keys down now, so that each press has exactly one release.
    const keysDown = new Set();
    if (enabled.has("keyboard")) {
        const keys = options.key_target ?? target;
        listen("keydown", (ev) => {
            const d = KEYS[ev.key];
            if (!d || ev.repeat || ev.altKey || ev.ctrlKey || ev.metaKey || editable(ev.target) || keysDown.has(ev.key))
                return;
            keysDown.add(ev.key);
            fire(d, "keyboard");
        }, undefined, keys);
        listen("keyup", (ev) => {
            if (!keysDown.delete(ev.key))
                return;
            lift(KEYS[ev.key], "keyboard");
        }, undefined, keys);
    }
    // One pointer gesture at a time, mouse or touch: a drag or swipe presses,
    // a short still contact taps, a long still one holds.
    let gesture = null;
    const endGesture = () => {
        if (gesture)
            clearTimeout(gesture.timer);
        gesture = null;
    };
    const begin = (kind, x, y) => {
        endGesture();
        const g = {
            kind,
            x,
            y,
            at: now(),
            held: false,
            timer: setTimeout(() => {
                if (gesture !== g)
                    return;
                g.held = true;
                call(holds, { kind, x, y });
            }, holdMs),
        };
        gesture = g;
    };
    const move = (x, y) => {
        // Moving away from the contact point is no hold.
        if (gesture && !gesture.held && Math.hypot(x - gesture.x, y - gesture.y) >= swipePx)
            clearTimeout(gesture.timer);
    };
    const finish = (kind, x, y) => {
        const g = gesture;
        if (!g || g.kind !== kind)
            return;
        endGesture();
        const dx = x - g.x;
        const dy = y - g.y;
        if (Math.max(Math.abs(dx), Math.abs(dy)) >= swipePx) {
            flick(directionOf(dx, dy), kind);
        }
        else if (!g.held && now() - g.at <= tapMs) {
            call(taps, { kind, x, y });
        }
    };
    if (enabled.has("mouse")) {
        listen("mousedown", (ev) => ev.button === 0 && begin("mouse", ev.clientX, ev.clientY));
        listen("mousemove", (ev) => gesture?.kind === "mouse" && move(ev.clientX, ev.clientY));
        listen("mouseup", (ev) => ev.button === 0 && finish("mouse", ev.clientX, ev.clientY));
    }
    if (enabled.has("touch")) {
        const point = (ev, changed) => (changed ? ev.changedTouches : ev.touches)?.[0];
        listen("touchstart", (ev) => {
            const p = point(ev, false);
            if (p && (ev.touches?.length ?? 1) === 1)
                begin("touch", p.clientX, p.clientY);
            else
                endGesture();
        }, { passive: true });
        listen("touchmove", (ev) => {
            const p = point(ev, false);
            if (p && gesture?.kind === "touch")
                move(p.clientX, p.clientY);
        }, { passive: true });
        listen("touchend", (ev) => {
            const p = point(ev, true);
            if (p)
                finish("touch", p.clientX, p.clientY);
        }, { passive: true });
        listen("touchcancel", () => endGesture(), { passive: true });
    }
    let wheelQuiet = null;
    if (enabled.has("wheel")) {
        listen("wheel", (ev) => {
            if (ev.deltaX === 0 && ev.deltaY === 0)
                return;
            const first = wheelQuiet === null;
            if (wheelQuiet !== null)
                clearTimeout(wheelQuiet);
            wheelQuiet = setTimeout(() => (wheelQuiet = null), wheelGap);
            if (first)
                flick(directionOf(ev.deltaX, ev.deltaY), "wheel");
        }, { passive: true });
    }
    // Voice, camera and orientation are accepted and stay inert for now.
    let hands = null;
    let shown = null;
    let ready = Promise.resolve();
    if (enabled.has("gesture")) {
        shown = prompt_view(options.gesture_font);
        hands = gesture_reader(options.calibration, (d) => fire(d, "gesture"), (d) => lift(d, "gesture"), (d) => {
            shown?.show(d);
            call(prompts, d);
        });
        const make = options.recogniser ?? ((files) => mediapipe_recogniser(files));
        ready = make(options.gesture_vision).then((r) => {
            if (destroyed) {
                r.stop();
                return;
            }
            hands.attach(r);
        });
        ready.catch(() => { });
    }
    const register = (set) => (fn) => {
        if (destroyed || typeof fn !== "function")
            return () => { };
        set.add(fn);
        return () => void set.delete(fn);
    };
    const on = {
        press: Object.fromEntries(DIRECTIONS.map((d) => [d, register(press[d])])),
        release: Object.fromEntries(DIRECTIONS.map((d) => [d, register(release[d])])),
        tap: register(taps),
        hold: register(holds),
        prompt: register(prompts),
    };
    return {
        on,
        ready,
        calibration: {
            recalibrate: () => { if (!destroyed)
                hands?.recalibrate(); },
            active: () => hands?.calibrating() ?? false,
        },
        destroy() {
            if (destroyed)
                return;
            destroyed = true;
            for (const [on, type, fn, opts] of bound)
                on.removeEventListener(type, fn, opts);
            bound.length = 0;
            keysDown.clear();
            hands?.stop();
            shown?.show(null);
            for (const d of DIRECTIONS)
                release[d].clear();
            prompts.clear();
            endGesture();
            if (wheelQuiet !== null)
                clearTimeout(wheelQuiet);
            wheelQuiet = null;
            for (const d of DIRECTIONS)
                press[d].clear();
            taps.clear();
            holds.clear();
        },
    };
}
// Frames a pose must hold before it counts, and the match it needs.
export const GESTURE_STABLE_FRAMES = 3;
export const GESTURE_CALIBRATION_FRAMES = 15;
const MATCH_COS = 0.8;
const STEADY_COS = 0.95;
const DISTINCT_COS = 0.7;
// The finger's direction in image coordinates, or null when no finger points.
export function pointing(hand) {
    const l = hand?.landmarks;
    if (!l || l.length < 21)
        return null;
    const size = Math.hypot(l[9].x - l[0].x, l[9].y - l[0].y);
    const vx = l[8].x - l[5].x;
    const vy = l[8].y - l[5].y;
    const len = Math.hypot(vx, vy);
    if (!(size > 0) || !Number.isFinite(len) || len / size < 0.5)
        return null;
    return { x: vx / len, y: vy / len };
}
export function read_calibration(value) {
    const v = value;
    if (!v || typeof v !== "object" || v.version !== 1 || !v.sections || typeof v.sections !== "object")
        return null;
    const sections = {};
    for (const d of DIRECTIONS) {
        const p = v.sections[d];
        if (!Array.isArray(p) || p.length !== 2 || !p.every((n) => typeof n === "number" && Number.isFinite(n)))
            return null;
        const len = Math.hypot(p[0], p[1]);
        if (Math.abs(len - 1) > 0.01)
            return null;
        sections[d] = [p[0], p[1]];
    }
    return { version: 1, sections };
}
export function gesture_section(v, calibration) {
    if (!v)
        return null;
    let best = null;
    let score = MATCH_COS;
    for (const d of DIRECTIONS) {
        const [x, y] = calibration.sections[d];
        const c = v.x * x + v.y * y;
        if (c >= score) {
            score = c;
            best = d;
        }
    }
    return best;
}
function gesture_reader(store, down, up, prompt) {
    let recogniser = null;
    let calibration = null;
    try {
        calibration = read_calibration(store?.load());
    }
    catch {
        calibration = null;
    }
    // Calibrating: the sections recorded so far and the pose being held.
    let learning = null;
    let candidate = null;
    let seen = 0;
    let held = null;
    const next_section = () => DIRECTIONS.find((d) => !learning.done[d]) ?? null;
    const start_learning = () => {
        if (held)
            up(held);
        held = null;
        candidate = null;
        seen = 0;
        learning = { done: {}, sum: { x: 0, y: 0 }, frames: 0 };
        prompt(next_section());
    };
    const learn = (v) => {
        const l = learning;
        if (!v) {
            l.sum = { x: 0, y: 0 };
            l.frames = 0;
            return;
        }
        const len = Math.hypot(l.sum.x, l.sum.y);
        if (l.frames > 0 && (v.x * l.sum.x + v.y * l.sum.y) / len < STEADY_COS) {
            l.sum = { x: 0, y: 0 };
            l.frames = 0;
        }
        l.sum = { x: l.sum.x + v.x, y: l.sum.y + v.y };
        l.frames += 1;
        if (l.frames < GESTURE_CALIBRATION_FRAMES)
            return;
        const n = Math.hypot(l.sum.x, l.sum.y);
        const mean = [l.sum.x / n, l.sum.y / n];
        l.sum = { x: 0, y: 0 };
        l.frames = 0;
        // Two sections may not share one pose.
        if (Object.values(l.done).some((p) => p[0] * mean[0] + p[1] * mean[1] > DISTINCT_COS))
            return;
        l.done[next_section()] = mean;
        const d = next_section();
        if (d)
            return prompt(d);
        calibration = { version: 1, sections: l.done };
        learning = null;
        try {
            store?.save(calibration);
        }
        catch {
            // kept for this attach only
        }
        prompt(null);
    };
    const on_hand = (hand) => {
        const v = pointing(hand);
        if (learning)
            return learn(v);
        const d = gesture_section(v, calibration);
        if (d === candidate)
            seen += 1;
        else {
            candidate = d;
            seen = 1;
        }
        if (seen < GESTURE_STABLE_FRAMES || candidate === held)
            return;
        if (held)
            up(held);
        held = candidate;
        if (held)
            down(held);
    };
    return {
        attach(r) {
            recogniser = r;
            if (!calibration)
                start_learning();
            r.start(on_hand);
        },
        recalibrate() {
            try {
                store?.clear();
            }
            catch {
                // nothing stored to clear
            }
            calibration = null;
            if (recogniser)
                start_learning();
        },
        calibrating: () => learning !== null,
        stop() {
            recogniser?.stop();
            recogniser = null;
            learning = null;
        },
    };
}
const ARROWS = { si: "\u2190", ps: "\u2191", ga: "\u2192", om: "\u2193" };
// The calibration's prompt: the arrow to point toward, in the gesture font.
function prompt_view(font) {
    const doc = globalThis.document;
    if (!doc?.body)
        return null;
    const family = "quorvel-gesture";
    if (font && typeof FontFace === "function") {
        const fonts = doc.fonts;
        new FontFace(family, `url(${JSON.stringify(font)})`).load().then((f) => fonts?.add?.(f), () => { });
    }
    let el = null;
    return {
        show(d) {
            if (!d) {
                el?.remove();
                el = null;
                return;
            }
            if (!el) {
                el = doc.createElement("div");
                el.className = "input-gesture-prompt";
                el.style.cssText = `position:fixed;left:50%;top:12%;transform:translateX(-50%);pointer-events:none;font:64px ${family},sans-serif;color:#e6efff`;
                doc.body.appendChild(el);
            }
            el.textContent = ARROWS[d];
        },
    };
}
// The hand landmarker of the page's vision files over the front camera.
async function mediapipe_recogniser(files) {
    if (!files)
        throw new Error("the gesture modality has no vision files");
    const vision = (await import(/* @vite-ignore */ files.bundle));
    const fileset = await vision.FilesetResolver.forVisionTasks(files.wasm);
    const landmarker = await vision.HandLandmarker.createFromOptions(fileset, {
        baseOptions: { modelAssetPath: files.model },
        runningMode: "VIDEO",
        numHands: 1,
    });
    const stream = await navigator.mediaDevices.getUserMedia({ video: { width: 320, height: 240 }, audio: false });
    const video = document.createElement("video");
    video.muted = true;
    video.playsInline = true;
    video.srcObject = stream;
    await video.play();
    let frame = 0;
    let running = false;
    return {
        start(on_hand) {
            running = true;
            const loop = () => {
                if (!running)
                    return;
                if (video.readyState >= 2) {
                    const seen = landmarker.detectForVideo(video, performance.now()).landmarks?.[0];
                    on_hand(seen ? { landmarks: seen } : null);
                }
                frame = requestAnimationFrame(loop);
            };
            frame = requestAnimationFrame(loop);
        },
        stop() {
            running = false;
            cancelAnimationFrame(frame);
            for (const t of stream.getTracks())
                t.stop();
            landmarker.close?.();
        },
    };
}
