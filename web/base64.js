// The bytes of base64 text, for the page (its Worker's script) and the
// Worker (the WebAssembly): a loop, since Uint8Array.from with a function
// to call for each character takes several times as long on a large page.
function fromBase64(text) {
  const chars = atob(text), bytes = new Uint8Array(chars.length);
  for (let k = 0; k < chars.length; k++) bytes[k] = chars.charCodeAt(k);
  return bytes;
}
