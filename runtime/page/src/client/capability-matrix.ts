// The capability matrix that "get:device/capabilities" must answer.
import { isObject } from "../shape";

const STATES = ["available", "unavailable", "permission_required", "disabled_by_policy", "platform_restricted", "unknown"];

export const MATRIX_KEYS = {
  input: [
    "camera", "microphone", "gyro", "accelerometer", "rotation_vector", "significant_motion", "nfc", "nfc_screen_off",
    "bluetooth", "ble", "wifi", "wifi_direct", "touch", "keyboard", "orientation", "screenshot_event", "file_picker",
    "dir_picker", "camera_stream", "audio_stream", "media_recording", "faltren_context_capture", "faltren_sensor_summon",
  ],
  output: [
    "notifications", "exact_alarm", "full_screen_intent", "sound", "haptic", "vibration", "led", "screen_overlay",
    "device_admin_lock", "lock_screen_activity", "file_system_output", "faltren_overlay", "faltren_visual_engine",
  ],
  communication: ["stream", "bluetooth", "ble", "wifi", "wifi_direct", "nfc", "nfc_screen_off"],
} as const;

const REQUIRED = ["platform", "input", "output", "communication"];
const OPTIONAL = ["build", "distribution_channel", "page_size"];
const VERSION_NAME = /^[A-Za-z0-9][A-Za-z0-9._+-]{0,63}$/;
const BUILD_ID = /^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$/;

function exactKeys(o: Record<string, unknown>, keys: readonly string[]): boolean {
  const own = Object.keys(o);
  return own.length === keys.length && keys.every((k) => Object.prototype.hasOwnProperty.call(o, k));
}

function states(o: unknown, keys: readonly string[]): boolean {
  return isObject(o) && exactKeys(o, keys) && keys.every((k) => STATES.includes(o[k] as string));
}

export function isCapabilityMatrix(v: unknown): boolean {
  if (!isObject(v)) return false;
  const keys = Object.keys(v);
  if (!REQUIRED.every((k) => keys.includes(k))) return false;
  if (!keys.every((k) => REQUIRED.includes(k) || OPTIONAL.includes(k))) return false;
  if (v.platform !== "android" && v.platform !== "web") return false;
  if (!states(v.input, MATRIX_KEYS.input) || !states(v.output, MATRIX_KEYS.output)) return false;
  if (!states(v.communication, MATRIX_KEYS.communication)) return false;
  if (keys.includes("build")) {
    const b = v.build;
    if (!isObject(b) || !exactKeys(b, ["version_name", "version_code", "build_id"])) return false;
    const code = b.version_code;
    if (typeof b.version_name !== "string" || !VERSION_NAME.test(b.version_name)) return false;
    if (typeof code !== "number" || !Number.isSafeInteger(code) || code < 1 || code > 2_100_000_000) return false;
    if (typeof b.build_id !== "string" || !BUILD_ID.test(b.build_id)) return false;
  }
  if (keys.includes("distribution_channel") && v.distribution_channel !== "play" && v.distribution_channel !== "sovereign") {
    return false;
  }
  if (keys.includes("page_size")) {
    const p = v.page_size;
    if (typeof p !== "number" || !Number.isInteger(p) || p < 4096 || p > 1_048_576 || (p & (p - 1)) !== 0) return false;
  }
  return true;
}
