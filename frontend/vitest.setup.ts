// Node 18, the Node.js of Debian 12, has the Web Crypto API only as a module,
// not as the global the page's code finds in every browser.
import { webcrypto } from "node:crypto";

if (globalThis.crypto === undefined) {
  Object.defineProperty(globalThis, "crypto", { value: webcrypto, configurable: true });
}
