// Addresses of the applications shown in the inline frame: canonical https
// addresses of the content origin under "/html/<name>", nothing more.

const SEGMENT = /^[a-z0-9][a-z0-9._-]*$/;
const LAST_SEGMENT = /^[a-z0-9][a-z0-9-]*$/;

export class AddressError extends Error {}

/** Answers the parsed address, or throws an AddressError whose message is the code. */
export function checkAppAddress(text: unknown, contentOrigin: string): URL {
  const fail = (code: string): never => {
    throw new AddressError(code);
  };
  if (typeof text !== "string" || text.length < 1 || text.length > 2048 || text !== text.trim()) {
    fail("CDN_EMBED_URL_INVALID");
  }
  let u: URL | null = null;
  try {
    u = new URL(text as string);
  } catch {
    fail("CDN_EMBED_URL_INVALID");
  }
  const url = u as URL;
  if (url.href !== text) fail("CDN_EMBED_URL_NOT_CANONICAL");
  if (url.protocol !== "https:" || url.origin !== contentOrigin) fail("CDN_EMBED_ORIGIN_NOT_ALLOWED");
  const s = text as string;
  if (url.username || url.password || url.search || url.hash || s.includes("?") || s.includes("#")) {
    fail("CDN_EMBED_COMPONENT_NOT_ALLOWED");
  }
  const path = url.pathname;
  if (path.includes("%") || path.includes("//") || path.includes("..")) fail("CDN_EMBED_PATH_NOT_ALLOWED");
  const segments = path.slice(1).split("/");
  const last = segments[segments.length - 1];
  const ok = segments.length >= 2 && segments.slice(0, -1).every((x) => SEGMENT.test(x)) && LAST_SEGMENT.test(last);
  if (!ok) fail("CDN_EMBED_PATH_NOT_ALLOWED");
  return url;
}

export function appAddress(name: string, contentOrigin: string): string {
  return checkAppAddress(`${contentOrigin}/html/${name}`, contentOrigin).href;
}
