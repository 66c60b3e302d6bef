// What the page needs of the browser, and the one line that says what is missing and what
// to do about it. The pieces are checked in the order in which one missing explains the
// next: a page that is not a secure context is never cross-origin isolated, and a page that
// is not isolated gets no SharedArrayBuffer.
'use strict';

const kIsolationHeaders =
  'Cross-Origin-Opener-Policy: same-origin and Cross-Origin-Embedder-Policy: require-corp';

// The line for the first piece missing, or null when the page has everything.
function missingSupport() {
  if (typeof WebAssembly !== 'object') {
    return 'pelloquin: this browser runs no WebAssembly, which the synthesizer is compiled to: ' +
           'open the page in a browser that has it switched on';
  }
  if (window.isSecureContext === false) {
    const local = `http://localhost${location.port ? ':' + location.port : ''}/`;
    return 'pelloquin: the page came over plain HTTP from another address than this ' +
           'machine\'s own, and browsers give shared memory and audio worklets only to secure ' +
           `pages: open it over HTTPS, or at ${local} on the machine that serves it`;
  }
  if (!window.crossOriginIsolated) {
    return 'pelloquin: the page is not cross-origin isolated, so the browser gives it no ' +
           'shared memory: serve it with `make serve-web`, or a server that sends these two ' +
           `headers: ${kIsolationHeaders}`;
  }
  if (typeof SharedArrayBuffer !== 'function') {
    return 'pelloquin: this browser gives the page no SharedArrayBuffer, although the page is ' +
           'cross-origin isolated: open it in a browser that has one';
  }
  if (typeof AudioWorkletNode !== 'function') {
    return 'pelloquin: this browser has no AudioWorklet, through which the page plays the ' +
           'tune: open it in a browser that has one';
  }
  return null;
}
