// One run of the program: loads the module, which prints the banner, then does the one thing
// the page asks of it (play, or write the WAV file). The page starts a new worker for every
// run, as a console starts the program anew.
'use strict';
importScripts('pelloquin.js');

const toPage = (stream) => (text) => postMessage({ kind: 'line', stream, text });
const started = createPelloquin({ print: toPage('stdout'), printErr: toPage('stderr') })
  .then((module) => ({ module, status: module._pelloquinStart() }));

const tuneSeconds = (module) => module._pelloquinTotalFrames() / 44100;

function play(module) {
  // The tune's frames and the count of finished ones, in the module's shared memory: the
  // page hands them to its audio worklet before the render begins.
  postMessage({
    kind: 'tune',
    memory: module.HEAPU8.buffer,
    outputAddress: module._pelloquinOutputAddress(),
    framesDoneAddress: module._pelloquinFramesDoneAddress(),
    totalFrames: module._pelloquinTotalFrames(),
  });
  const begin = performance.now();
  module._pelloquinRenderLive();
  postMessage({ kind: 'rendered', milliseconds: performance.now() - begin,
                tuneSeconds: tuneSeconds(module) });
}

function writeWav(module) {
  const begin = performance.now();
  const status = module._pelloquinWriteWav();
  const milliseconds = performance.now() - begin;
  if (status !== 0) {
    postMessage({ kind: 'ended', status });
    return;
  }
  const bytes = module.FS.readFile('vardo-pelloquin.wav');
  module.FS.unlink('vardo-pelloquin.wav');
  postMessage({ kind: 'wav', bytes, milliseconds, tuneSeconds: tuneSeconds(module) },
              [bytes.buffer]);
  postMessage({ kind: 'ended', status });
}

onmessage = async ({ data }) => {
  const { module, status } = await started;
  if (status !== 0) {
    postMessage({ kind: 'ended', status });
    return;
  }
  if (data.command === 'play') play(module);
  else if (data.command === 'wav') writeWav(module);
};
