// Test-build page: one framed application of the content origin, mounted as
// the surface mounts it, behind the real command client and frame bridge.
// Reports each status through the bridge as one (unknown) native command.
import { bridge } from "./bridge";
import { open_frame_bridge } from "./frame/bridge";
import { errorFacilities, pageClient } from "./page";

errorFacilities();
const client = pageClient();
const name = new URLSearchParams(location.search).get("app") ?? "probe";
const src = `${__QUORVEL_CONTENT_ORIGIN__}/html/${name}`;

const frame = document.createElement("iframe");
frame.title = "quorvel-cdn-runtime";
frame.referrerPolicy = "no-referrer";
frame.setAttribute("sandbox", "allow-scripts allow-same-origin allow-forms");
frame.setAttribute("allow", "clipboard-write");
frame.src = src;
frame.style.cssText = "position:fixed;inset:0;width:100%;height:100%;border:0";
document.body.append(frame);

const report = (what: Record<string, unknown>) => {
  bridge()
    .invoke("frame_check_report", what)
    .catch(() => undefined);
};

try {
  open_frame_bridge(
    frame,
    { src, on_status: (status) => report({ status }) },
    { resolve: (command, params, callbacks) => client.api.resolve(command, params, callbacks), win: window, contentOrigin: __QUORVEL_CONTENT_ORIGIN__ },
  );
} catch (e) {
  report({ status: "error", error: String((e as Error).message) });
}
