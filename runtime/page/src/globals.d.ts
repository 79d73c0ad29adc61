declare const __QUORVEL_CONTENT_ORIGIN__: string;
interface Window {
  __QUORVEL_UI_DELIVERY_READY__?: boolean;
}
declare const __QUORVEL_VERSION__: string;
declare const __QUORVEL_DEFAULT_FRONT__: string;
declare const __QUORVEL_SECURITY_FRONT__: string;
