// The page's synthesizer, one for as long as the page is open: loads the module, which prints
// the banner, renders the tune once, at once, into its shared memory, where the page pictures
// it and plays it, and then does what each run of the program asks of it (play, or write the
// WAV file) from that render, or from a render of a mix without the instruments the visitor
// muted, which it makes when asked. The page tells it first how many threads the render may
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

// What the page needs to follow the renders: where each render's frames, count of finished
// frames and instruments' peaks lie in the module's shared memory, and the export's progress;
// the tune's length, which instruments are heard, and the song's notes (a copy).
function describeTune(module) {
  const hasOutput = [];
  for (let i = 0; i < module._pelloquinInstrumentCount(); ++i) {
    hasOutput.push(module._pelloquinInstrumentHasOutput(i) !== 0);
  }
  const renders = [];
  for (let r = 0; r < module._pelloquinRenderCount(); ++r) {
    renders.push({ outputAddress: module._pelloquinOutputAddress(r),
                   framesDoneAddress: module._pelloquinFramesDoneAddress(r),
                   peaksAddress: module._pelloquinPeaksAddress(r) });
  }
  const bytes = (address, count) => module.HEAPU8.slice(address, address + count);
  const instruments = hasOutput.length;
  return {
    kind: 'tune',
    memory: module.HEAPU8.buffer,
    renders,
    framesWrittenAddress: module._pelloquinFramesWrittenAddress(),
    totalFrames: module._pelloquinTotalFrames(),
    blockFrames: module._pelloquinBlockFrames(),
    hasOutput,
    notes: {
      patternList: bytes(module._pelloquinPatternListAddress(), instruments * module._pelloquinPatternsPerTrack()),
      patternTable: bytes(module._pelloquinPatternTableAddress(), module._pelloquinPatternTableBytes()),
      patternsPerTrack: module._pelloquinPatternsPerTrack(),
      ticksPerPattern: module._pelloquinTicksPerPattern(),
      samplesPerTick: module._pelloquinSamplesPerTick(),
    },
  };
}

// A render into one of the module's renders, its time told to the page once it is done: the
// tune as the page loads, later a mix without the muted instruments.
function startRender(module, render, muted) {
  renderBegan[render] = performance.now();
  module._pelloquinRender(render, muted);
}
const renderBegan = [];

// The module, told to the page, and the tune's render, at once.
function render(module) {
  postMessage(describeTune(module));
  const done = {
    [kRenderWork]: (render) => postMessage({ kind: 'rendered', render,
                                             milliseconds: performance.now() - renderBegan[render],
                                             tuneSeconds: tuneSeconds(module),
                                             threads: module._pelloquinRenderThreads() }),
    [kWavWork]: (render, status) => takeWav(module, status),
  };
  module.onWorkDone = (work, render, status) => done[work](render, status);
  startRender(module, 0, 0);
}

// The file the export wrote into the module's file system, handed to the page and removed.
let wavName = null;
function takeWav(module, status) {
  if (status === 0) {
    const bytes = module.FS.readFile(wavName);
    module.FS.unlink(wavName);
    postMessage({ kind: 'wav', bytes, name: wavName }, [bytes.buffer]);
  }
  postMessage({ kind: 'wav ended', status });
}

// What a run asks for, and a render of a mix. A run after the first starts with the banner,
// as a second run of the program in a terminal does.
const kCommands = {
  'banner': (module) => module._pelloquinPrintBanner(),
  'play': (module) => module._pelloquinPlay(),
  'wav': (module, { render, muted }) => {
    wavName = module.UTF8ToString(module._pelloquinWavName(muted));
    module._pelloquinWriteWav(render, muted);
  },
  'render': (module, { render, muted }) => startRender(module, render, muted),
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
