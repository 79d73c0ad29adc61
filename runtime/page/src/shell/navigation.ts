// Screens, the application named in the page's location, and the moves
// between screens.
import { AddressError, appAddress, checkAppAddress } from "../frame/address";

export type ScreenKey = "home" | "auth" | "hub" | "lab" | "admin" | "cdn";
export type BackTarget = "home" | "hub";

export interface AppLocation {
  front: string;
  route: string;
}

const NAME = /^[a-z0-9][a-z0-9-]*$/;
export const isAppName = (v: string): boolean => NAME.test(v);

/** The application in a location path; the root front meta stands in for an empty path. */
export function readLocation(pathname: string, rootFront: string | null = null): AppLocation | null {
  const parts = pathname.split("/").filter((p) => p.length > 0);
  if (parts.length === 0) {
    const front = (rootFront ?? "").toLowerCase();
    return isAppName(front) ? { front, route: "" } : null;
  }
  let first: string;
  try {
    first = decodeURIComponent(parts[0]).toLowerCase();
  } catch {
    return null;
  }
  if (!isAppName(first)) return null;
  return { front: first, route: parts.slice(1).join("/") };
}

export function locationPath(app: AppLocation): string {
  const route = app.route.replace(/^\/+/, "");
  return `/${app.front}${route.length > 0 ? `/${route}` : ""}`;
}

function addressOf(front: string, origin: string): string | null {
  try {
    return appAddress(front, origin);
  } catch (e) {
    if (e instanceof AddressError) return null;
    throw e;
  }
}

/** The surface address: the located application's, else the default's, else none. */
export function surfaceAddress(app: AppLocation | null, defaultFront: string, origin: string): string | null {
  if (app) {
    const a = addressOf(app.front, origin);
    if (a) return a;
  }
  return isAppName(defaultFront) ? addressOf(defaultFront, origin) : null;
}

export function initialScreen(app: AppLocation | null): ScreenKey {
  return app ? "cdn" : "home";
}

export { checkAppAddress };

export type NavAction =
  | "entrar"
  | "testar"
  | "voltar"
  | "signed_in"
  | "admin"
  | "quadrant"
  | "surface"
  | "leave_surface"
  | "logged_out";

/** The next screen for an action taken on a screen, with the surface's back target when it opens. */
export function navigate(
  from: ScreenKey,
  action: NavAction,
  back: BackTarget,
): { screen: ScreenKey; back: BackTarget } | null {
  const to = (screen: ScreenKey, b: BackTarget = back) => ({ screen, back: b });
  switch (action) {
    case "entrar":
      return from === "home" ? to("auth") : null;
    case "testar":
      return from === "home" ? to("hub") : null;
    case "voltar":
      if (from === "auth" || from === "hub") return to("home");
      if (from === "lab" || from === "admin") return to("hub");
      return null;
    case "signed_in":
      return to("cdn", "home");
    case "admin":
      return from === "hub" || from === "lab" ? to("admin") : null;
    case "quadrant":
      return from === "hub" ? to("lab") : null;
    case "surface":
      return to("cdn", from === "hub" ? "hub" : "home");
    case "leave_surface":
      return from === "cdn" ? to(back) : null;
    case "logged_out":
      return to("home", "home");
  }
}
