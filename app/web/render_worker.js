// One run of the program: loads the module, which prints the banner, then does the one thing
// the page asks of it (play, or write the WAV file). The page starts a new worker for every
// run, as a console starts the program anew, and tells it first how many threads the render
// may take: the module's threads are workers of this one, made ready while the banner shows.
'use strict';
importScripts('pelloquin.js');

const toPage = (stream) => (text) => postMessage({ kind: 'line', stream, text });

// The module, started with a pool of workers for its threads: one for the run's work and one
// for each further render thread. A render on one thread runs on this worker and needs none.
function startModule(threads) {
  // Workers within a worker are not in every browser: without them, one thread.
  const renderThreads = typeof Worker === 'function' ? threads : 1;
  return createPelloquin({
    print: toPage('stdout'),
    printErr: toPage('stderr'),
    renderThreadPool: renderThreads > 1 ? renderThreads : 0,
    // What each of those workers loads: this script's own module, which a worker cannot find
    // out by itself.
    mainScriptUrlOrBlob: 'pelloquin.js',
  }).then((module) => ({ module, status: module._pelloquinStart(renderThreads) }));
}

const tuneSeconds = (module) => module._pelloquinTotalFrames() / 44100;

// Calls one of the module's run functions; resolves with its status once the work is done,
// on whichever thread it ran.
function runToEnd(module, start) {
  return new Promise((resolve) => {
    module.onRunDone = resolve;
    start();
  });
}

async function play({ module }) {
  // The tune's frames, the count of finished ones and the instruments' peaks, in the module's
  // shared memory: the page hands them to its audio worklet before the render begins.
  postMessage({
    kind: 'tune',
    memory: module.HEAPU8.buffer,
    outputAddress: module._pelloquinOutputAddress(),
    framesDoneAddress: module._pelloquinFramesDoneAddress(),
    peaksAddress: module._pelloquinPeaksAddress(),
    totalFrames: module._pelloquinTotalFrames(),
    blockFrames: module._pelloquinBlockFrames(),
  });
  const begin = performance.now();
  await runToEnd(module, () => module._pelloquinRenderLive());
  postMessage({ kind: 'rendered', milliseconds: performance.now() - begin,
                tuneSeconds: tuneSeconds(module), threads: module._pelloquinRenderThreads() });
}

async function writeWav({ module }) {
  const begin = performance.now();
  const status = await runToEnd(module, () => module._pelloquinWriteWav());
  const milliseconds = performance.now() - begin;
  if (status !== 0) {
    postMessage({ kind: 'ended', status });
    return;
  }
  const bytes = module.FS.readFile('vardo-pelloquin.wav');
  module.FS.unlink('vardo-pelloquin.wav');
  postMessage({ kind: 'wav', bytes, milliseconds, tuneSeconds: tuneSeconds(module),
                threads: module._pelloquinRenderThreads() }, [bytes.buffer]);
  postMessage({ kind: 'ended', status });
}

// What the page shows before any render: the tune's length and which instruments are heard.
function describeTune({ module }) {
  const hasOutput = [];
  for (let i = 0; i < module._pelloquinInstrumentCount(); ++i) {
    hasOutput.push(module._pelloquinInstrumentHasOutput(i) !== 0);
  }
  postMessage({ kind: 'instruments', totalFrames: module._pelloquinTotalFrames(), hasOutput });
}

let started = null;
onmessage = async ({ data }) => {
  if (data.command === 'start') {
    started = startModule(data.threads);
    const run = await started;
    if (run.status === 0) describeTune(run);
    return;
  }
  const run = await started;
  if (run.status !== 0) {
    postMessage({ kind: 'ended', status: run.status });
    return;
  }
  if (data.command === 'play') play(run);
  else if (data.command === 'wav') writeWav(run);
};
