// The page's synthesizer, one for as long as the page is open: loads the module, which prints
// the banner, renders the tune once, at once, into its shared memory, where the page pictures
// it and plays it, and then does what each run of the program asks of it (play, or write the
// WAV file) from that one render. The page tells it first how many threads the render may
// take: the module's threads are workers of this one, made once, while the banner shows, and
// kept for every run.
'use strict';
importScripts('pelloquin.js');

const toPage = (stream) => (text) => postMessage({ kind: 'line', stream, text });

// The module's works, by the numbers web_main.cpp gives them.
const kRenderWork = 0;
const kWavWork = 1;

// The module, started with a pool of workers for its threads: one for each render thread
// and one for a WAV export, which may run beside the render. A render on one thread runs on
// this worker and needs none.
function startModule(threads) {
  // Workers within a worker are not in every browser: without them, one thread.
  const renderThreads = typeof Worker === 'function' ? threads : 1;
  return createPelloquin({
    print: toPage('stdout'),
    printErr: toPage('stderr'),
    renderThreadPool: renderThreads > 1 ? renderThreads + 1 : 0,
    // What each of those workers loads: this script's own module, which a worker cannot find
    // out by itself.
    mainScriptUrlOrBlob: 'pelloquin.js',
  }).then((module) => ({ module, status: module._pelloquinStart(renderThreads) }));
}

const tuneSeconds = (module) => module._pelloquinTotalFrames() / 44100;

// What the page needs to follow the render: where the tune, the count of finished frames,
// the instruments' peaks and the export's progress lie in the module's shared memory, the
// tune's length and which instruments are heard.
function describeTune(module) {
  const hasOutput = [];
  for (let i = 0; i < module._pelloquinInstrumentCount(); ++i) {
    hasOutput.push(module._pelloquinInstrumentHasOutput(i) !== 0);
  }
  return {
    kind: 'tune',
    memory: module.HEAPU8.buffer,
    outputAddress: module._pelloquinOutputAddress(),
    framesDoneAddress: module._pelloquinFramesDoneAddress(),
    peaksAddress: module._pelloquinPeaksAddress(),
    framesWrittenAddress: module._pelloquinFramesWrittenAddress(),
    totalFrames: module._pelloquinTotalFrames(),
    blockFrames: module._pelloquinBlockFrames(),
    hasOutput,
  };
}

// The render, told to the page before it begins, and its time once it is done.
function render(module) {
  postMessage(describeTune(module));
  const begin = performance.now();
  const done = {
    [kRenderWork]: () => postMessage({ kind: 'rendered', milliseconds: performance.now() - begin,
                                       tuneSeconds: tuneSeconds(module),
                                       threads: module._pelloquinRenderThreads() }),
    [kWavWork]: (status) => takeWav(module, status),
  };
  module.onWorkDone = (work, status) => done[work](status);
  module._pelloquinRender();
}

// The file the export wrote into the module's file system, handed to the page and removed.
function takeWav(module, status) {
  if (status === 0) {
    const bytes = module.FS.readFile('vardo-pelloquin.wav');
    module.FS.unlink('vardo-pelloquin.wav');
    postMessage({ kind: 'wav', bytes }, [bytes.buffer]);
  }
  postMessage({ kind: 'wav ended', status });
}

// What a run asks for. A run after the first starts with the banner, as a second run of the
// program in a terminal does.
const kCommands = {
  'banner': (module) => module._pelloquinPrintBanner(),
  'play': (module) => module._pelloquinPlay(),
  'wav': (module) => module._pelloquinWriteWav(),
};

let started = null;
onmessage = async ({ data }) => {
  if (data.command === 'start') {
    started = startModule(data.threads);
    const { module, status } = await started;
    if (status === 0) render(module);
    else postMessage({ kind: 'broken', status });
    return;
  }
  const { module, status } = await started;
  if (status === 0) kCommands[data.command](module, data);
};
