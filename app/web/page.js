// The page is the program's console and its platform: it shows what the program prints,
// turns the buttons into the two run modes, plays the tune through an AudioWorklet and
// takes Escape from the keyboard. The engine runs in a Web Worker (render_worker.js), one
// worker per run of the program.
'use strict';

const kPollMilliseconds = 10;
// The render's threads: one for each core the browser reports, up to this many.
const kMaxRenderThreads = 8;
const renderThreads = Math.min(Math.max(navigator.hardwareConcurrency || 1, 1), kMaxRenderThreads);
const kWavName = 'vardo-pelloquin.wav';

const screen = document.getElementById('console');
const playButton = document.getElementById('play');
const stopButton = document.getElementById('stop');
const wavButton = document.getElementById('write-wav');
const download = document.getElementById('download');
const note = document.getElementById('note');

// The console: whole lines, and below them the progress line, which is rewritten in place.
let progressLine = null;
function printLine(text, stream) {
  const line = document.createElement('span');
  line.textContent = text + '\n';
  if (stream === 'stderr') line.className = 'error';
  screen.insertBefore(line, progressLine);
}
function showProgress(text) {
  if (progressLine === null) {
    progressLine = document.createElement('span');
    screen.appendChild(progressLine);
  }
  progressLine.textContent = text;
}

// A run of the program: the first starts with the page and prints the banner, the next one
// when a button is pressed after a run has ended, like a second run in a terminal.
let run = null;
function startRun() {
  if (screen.textContent !== '') {
    if (progressLine !== null) progressLine.textContent += '\n';
    progressLine = null;
    printLine('');
  }
  const worker = new Worker('render_worker.js');
  worker.postMessage({ command: 'start', threads: renderThreads });
  run = { worker, playback: null, handlers: {} };
  const thisRun = run;
  worker.onmessage = ({ data }) => {
    if (data.kind === 'line') printLine(data.text, data.stream);
    const handler = thisRun.handlers[data.kind];
    if (handler) handler(data);
  };
  worker.onerror = (event) => {
    printLine(`pelloquin: the render stopped: ${event.message}`, 'stderr');
    if (thisRun.playback !== null) stopPlaying(thisRun);
    else endRun(thisRun);
  };
  note.textContent = '';
  setButtons({ idle: true });
}

function endRun(ended) {
  if (run !== ended) return;
  ended.worker.terminate();  // a render still running ends with its run
  run = null;
  setButtons({ idle: true });
}

// How long the worker took for the tune, in seconds and against the tune's own length.
function showTime(what, { milliseconds, tuneSeconds, threads }) {
  const seconds = milliseconds / 1000;
  const realTime = tuneSeconds / seconds;
  const on = threads === 1 ? 'one thread' : `${threads} threads`;
  note.textContent = `${what} in ${seconds.toFixed(2)} s on ${on} (${realTime.toFixed(1)}x real time).`;
}

function setButtons({ idle, playing = false }) {
  playButton.disabled = !idle;
  wavButton.disabled = !idle;
  stopButton.disabled = !playing;
}

// Live playback: the render publishes finished frames in the module's shared memory, the
// worklet plays only those, and counts what the audio clock has played.
async function play() {
  if (run === null) startRun();
  const thisRun = run;
  setButtons({ idle: false, playing: true });
  try {
    await openOutput(thisRun);
  } catch (error) {
    // Whatever failed, the output made so far is closed with the run.
    if (thisRun.playback === null || thisRun.playback.stopRequestedAt === undefined) {
      cannotPlay(thisRun, error);
    }
  }
}

// The audio output of a run, from the AudioContext to the worklet that plays the tune.
async function openOutput(thisRun) {
  const played = new Int32Array(new SharedArrayBuffer(4));
  // Made here, in the click: browsers start audio only after a user gesture.
  const audio = new AudioContext({ sampleRate: 44100, latencyHint: 'interactive' });
  const playback = { audio, played, totalFrames: 0, firstAudioFrame: null, timer: null, tune: null };
  thisRun.playback = playback;  // from here on, the end of the run closes the context
  await audio.audioWorklet.addModule('playback_worklet.js');
  if (playback.stopRequestedAt !== undefined) return;  // ended while the worklet loaded
  const node = new AudioWorkletNode(audio, 'tune-playback',
                                    { numberOfInputs: 0, outputChannelCount: [2] });
  node.connect(audio.destination);
  node.port.onmessage = ({ data }) => {
    if (data.kind === 'first frame') playback.firstAudioFrame = data.audioFrame;
  };
  thisRun.handlers.tune = (tune) => {
    playback.tune = tune;
    playback.totalFrames = tune.totalFrames;
    node.port.postMessage({ ...tune, played: playback.played.buffer });
    playback.timer = setInterval(() => showPlayed(thisRun), kPollMilliseconds);
  };
  thisRun.handlers.rendered = (rendered) => showTime('Rendered', rendered);
  thisRun.handlers.ended = () => stopPlaying(thisRun);
  thisRun.worker.postMessage({ command: 'play' });
}

function cannotPlay(thisRun, error) {
  printLine(`pelloquin: cannot open audio output: ${error.message} ` +
            '(use Write WAV to write a WAV file)', 'stderr');
  if (thisRun.playback !== null) stopPlaying(thisRun);
  else endRun(thisRun);
}

// The progress line, every 10 ms: frames played, in percent of the tune, truncated.
function showPlayed(thisRun) {
  const playback = thisRun.playback;
  const played = Math.min(Atomics.load(playback.played, 0), playback.totalFrames);
  showProgress(`${Math.floor((played * 100) / playback.totalFrames)}% played`);
  if (played >= playback.totalFrames) {
    // The last frames are still on their way to the speakers: the output is closed once
    // they have left it.
    clearInterval(playback.timer);
    const latency = playback.audio.baseLatency + (playback.audio.outputLatency || 0);
    setTimeout(() => stopPlaying(thisRun), 1000 * latency + kPollMilliseconds);
  }
}

// The end of playback, at the tune's end, on Escape or Stop: the audio stops at once.
function stopPlaying(thisRun, requestedAt = performance.now()) {
  const playback = thisRun.playback;
  if (playback === null || playback.stopRequestedAt !== undefined) return;
  playback.stopRequestedAt = requestedAt;
  clearInterval(playback.timer);
  playback.audio.close()
    .catch(() => {})  // closed already, by the browser
    .then(() => { playback.closedAt = performance.now(); });
  endRun(thisRun);
}

// The WAV export: the module writes the file into its own file system, the page offers it.
function writeWav() {
  if (run === null) startRun();
  const thisRun = run;
  setButtons({ idle: false });
  thisRun.handlers.wav = (wav) => {
    showTime('Rendered and written', wav);
    offerWav(wav.bytes).click();
  };
  thisRun.handlers.ended = () => endRun(thisRun);
  thisRun.worker.postMessage({ command: 'wav' });
}

// The file written last, offered for download: one object URL at a time, revoked when the
// next file replaces it and when the page ends, so that the browser keeps one file's memory.
let wavUrl = null;
function offerWav(bytes) {
  forgetWav();
  wavUrl = URL.createObjectURL(new Blob([bytes], { type: 'audio/wav' }));
  const link = document.createElement('a');
  link.href = wavUrl;
  link.download = kWavName;
  link.textContent = `Save ${kWavName}`;
  download.appendChild(link);
  return link;
}
function forgetWav() {
  download.textContent = '';
  if (wavUrl !== null) URL.revokeObjectURL(wavUrl);
  wavUrl = null;
}

// When the page goes, everything a run holds goes with it. A page the browser shows again
// from its history starts a new run.
function endEverything() {
  forgetWav();
  if (run !== null && run.playback !== null) stopPlaying(run);
  if (run !== null) endRun(run);
}

playButton.addEventListener('click', play);
stopButton.addEventListener('click', () => { if (run !== null) stopPlaying(run); });
wavButton.addEventListener('click', writeWav);
document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape' && run !== null && run.playback !== null) {
    stopPlaying(run, event.timeStamp);
  }
});

// The page's first run, or in a browser that lacks what the page needs, the line that says
// so, and every button stays disabled.
function begin() {
  const missing = missingSupport();
  if (missing === null) startRun();
  else printLine(missing, 'stderr');
}

window.addEventListener('pagehide', endEverything);
window.addEventListener('pageshow', (event) => { if (event.persisted) begin(); });
begin();
