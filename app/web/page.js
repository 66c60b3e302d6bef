// The page is the program's console and its platform: it shows what the program prints,
// turns the buttons into the two run modes, plays the tune (player.js), pictures it
// (overview.js) and its instruments (meters.js), and takes Escape, Space and the arrow keys
// from the keyboard. The engine runs in a Web Worker (render_worker.js), one worker per run
// of the program.
'use strict';

const kPollMilliseconds = 10;
const kWavName = 'vardo-pelloquin.wav';
// The render's threads: one for each core the browser reports, up to this many. Past it the
// render gains little, and each thread is a worker with memory of its own.
const kMaxRenderThreads = 8;
const renderThreads = Math.min(Math.max(navigator.hardwareConcurrency || 1, 1), kMaxRenderThreads);

const screen = document.getElementById('console');
const playButton = document.getElementById('play');
const pauseButton = document.getElementById('pause');
const stopButton = document.getElementById('stop');
const wavButton = document.getElementById('write-wav');
const download = document.getElementById('download');
const note = document.getElementById('note');
const timeDisplay = document.getElementById('time');
const overviewElement = document.getElementById('overview');
const overview = new TuneOverview(overviewElement);
const kInstrumentCount = 11;  // the tune's, a meter each
const meters = new InstrumentMeters(document.getElementById('meters'), kInstrumentCount);
let tuneFrames = 0;  // the tune's length, once the first run has said it

// The console: whole lines, and below them the progress line, which is rewritten in place.
// It keeps its size and scrolls, so that nothing below it moves as lines come; it shows its
// last line, as a terminal does, unless the reader has scrolled up.
let progressLine = null;
let showsLastLine = true;
function printLine(text, stream) {
  const line = document.createElement('span');
  line.textContent = text + '\n';
  if (stream === 'stderr') line.className = 'error';
  screen.insertBefore(line, progressLine);
  keepLastLineShown();
}
function showProgress(text) {
  if (progressLine === null) {
    progressLine = document.createElement('span');
    screen.appendChild(progressLine);
  }
  progressLine.textContent = text;
  keepLastLineShown();
}
function keepLastLineShown() {
  if (showsLastLine) screen.scrollTop = screen.scrollHeight;
}
screen.addEventListener('scroll', () => {
  showsLastLine = screen.scrollTop + screen.clientHeight >= screen.scrollHeight - 2;
});
new ResizeObserver(keepLastLineShown).observe(screen);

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
  run.handlers.instruments = ({ totalFrames, hasOutput }) => {
    tuneFrames = totalFrames;
    showTimes(0, totalFrames);
    meters.markOutputs(hasOutput);
  };
  note.textContent = '';
  setButtons('idle');
}

function endRun(ended) {
  if (run !== ended) return;
  ended.worker.terminate();  // a render still running ends with its run
  run = null;
  setButtons('idle');
}

// How long the worker took for the tune, in seconds and against the tune's own length.
function showTime(what, { milliseconds, tuneSeconds, threads }) {
  const seconds = milliseconds / 1000;
  const realTime = tuneSeconds / seconds;
  const on = threads === 1 ? 'one thread' : `${threads} threads`;
  note.textContent = `${what} in ${seconds.toFixed(2)} s on ${on} (${realTime.toFixed(1)}x real time).`;
}

// What can be done now: between runs play or write, while playing pause, stop or seek, while
// writing nothing. A button that loses the focus by it gets it back when it can be pressed
// again, or hands it to the one that takes its place: Pause when playing starts, Play when
// it ends.
const kEnabled = {
  idle: [playButton, wavButton],
  playing: [pauseButton, stopButton],
  writing: [],
};
const kTakesFocus = { idle: playButton, playing: pauseButton, writing: null };
let focusToRestore = null;
function setButtons(state) {
  const focused = document.activeElement;
  for (const button of [playButton, pauseButton, stopButton, wavButton]) {
    button.disabled = !kEnabled[state].includes(button);
  }
  overviewElement.setAttribute('aria-disabled', String(state !== 'playing'));
  if (focused instanceof HTMLButtonElement && focused.disabled) focusToRestore = focused;
  if (focusToRestore === null) return;
  const next = focusToRestore.disabled ? kTakesFocus[state] : focusToRestore;
  const lost = document.activeElement === document.body || document.activeElement === focusToRestore;
  if (next !== null && lost) next.focus();
  if (next !== null) focusToRestore = null;
}

// Live playback (player.js), as the first thing of a run or of a new one.
async function play() {
  if (run === null) startRun();
  const thisRun = run;
  setButtons('playing');
  try {
    await openOutput(thisRun);
  } catch (error) {
    // Whatever failed, the output made so far is closed with the run.
    if (thisRun.playback === null || thisRun.playback.stopRequestedAt === undefined) {
      cannotPlay(thisRun, error);
    }
  }
}

function cannotPlay(thisRun, error) {
  printLine(`pelloquin: cannot open audio output: ${error.message} ` +
            '(use Write WAV to write a WAV file)', 'stderr');
  if (thisRun.playback !== null) stopPlaying(thisRun);
  else endRun(thisRun);
}

// The WAV export: the module writes the file into its own file system, the page offers it.
function writeWav() {
  if (run === null) startRun();
  const thisRun = run;
  setButtons('writing');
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

// The keys of a player: Escape ends playback, as in the console; Space pauses and resumes
// (or plays, between runs), but on a button or a link, which it presses; the arrows move
// playback by 5 s, and Home, on the overview, to the start.
function takeKey(event) {
  if (event.ctrlKey || event.altKey || event.metaKey) return;
  const playback = run === null ? null : run.playback;
  const onControl = event.target instanceof HTMLButtonElement || event.target instanceof HTMLAnchorElement;
  if (event.key === 'Escape' && playback !== null) {
    stopPlaying(run, event.timeStamp);
  } else if (event.key === ' ' && !onControl) {
    event.preventDefault();
    if (playback !== null) togglePause(playback);
    else if (!playButton.disabled) play();
  } else if ((event.key === 'ArrowLeft' || event.key === 'ArrowRight') && playback !== null) {
    event.preventDefault();
    const step = event.key === 'ArrowRight' ? kSeekStepFrames : -kSeekStepFrames;
    seekTo(playback, positionOf(playback) + step);
  } else if (event.key === 'Home' && event.target === overviewElement && playback !== null) {
    event.preventDefault();
    seekTo(playback, 0);
  }
}

playButton.addEventListener('click', play);
pauseButton.addEventListener('click', () => { if (run !== null && run.playback !== null) togglePause(run.playback); });
stopButton.addEventListener('click', () => { if (run !== null) stopPlaying(run); });
wavButton.addEventListener('click', writeWav);
document.addEventListener('keydown', takeKey);
for (const type of ['pointerdown', 'pointermove']) overviewElement.addEventListener(type, followPointer);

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
