// The page is the program's platform and a player. The synthesizer (render_worker.js), one
// for as long as the page is open, renders the tune once as the page loads; the page
// pictures it (overview.js) and its instruments (meters.js) from the start, and each press
// of Play or Write WAV is a run of the program on that one render: the console shows what the
// program prints for it, playback (player.js) plays it, the export writes it. The page also
// has what players have: volume and mute (remembered), loop, links to a moment (#t=1:10),
// the system's media controls and keys, listed on the page.
'use strict';

const kPollMilliseconds = 10;
const kWavName = 'vardo-pelloquin.wav';
const kTitle = 'Pelloquin';
const kArtist = 'Vardo/KORiVA';
const kSeekStepFrames = 5 * kSampleRate;   // what an arrow key moves
const kPageStepFrames = 30 * kSampleRate;  // what PageUp and PageDown move
// The render's threads: one for each core the browser reports, up to this many. Past it the
// render gains little, and each thread is a worker with memory of its own.
const kMaxRenderThreads = 8;
const renderThreads = Math.min(Math.max(navigator.hardwareConcurrency || 1, 1), kMaxRenderThreads);

const element = (id) => document.getElementById(id);
const screen = element('console');
const playButton = element('play');
const stopButton = element('stop');
const wavButton = element('write-wav');
const linkButton = element('copy-link');
const loopButton = element('loop');
const muteButton = element('mute');
const volumeSlider = element('volume');
const download = element('download');
const note = element('note');
const timeDisplay = element('time');
const waiting = element('waiting');
const wavProgress = element('wav-progress');
const wavState = element('wav-state');
const linkState = element('link-state');
const problem = element('problem');
const overviewElement = element('overview');
const overview = new TuneOverview(overviewElement);
const kInstrumentCount = 11;  // the tune's, a meter each
const meters = new InstrumentMeters(element('meters'), kInstrumentCount);

// ---- The console: what the program prints ----------------------------------------------

// Whole lines, and below them the progress line, which is rewritten in place. It keeps its
// size and scrolls, showing its last line as a terminal does, unless the reader has scrolled
// up. A line on standard error is also shown above the player, where the folded console
// would hide it.
let progressLine = null;
let showsLastLine = true;
// The program's hints for a terminal: kept as printed, shown as what they are.
const kTerminalLines = ['Use -wav to write to WAV file.', 'Press ESC to exit.'];
function printLine(text, stream) {
  const line = document.createElement('span');
  line.textContent = text + '\n';
  if (stream === 'stderr') {
    line.className = 'error';
    problem.textContent = text;
    problem.hidden = false;
  } else if (kTerminalLines.includes(text)) {
    line.className = 'terminal';
    line.title = 'A hint for the program in a terminal';
  }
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
// The lines of the next run start after an empty line, the progress line kept as it ended.
function endConsoleRun() {
  if (progressLine !== null) progressLine.textContent += '\n';
  progressLine = null;
  printLine('');
}
function keepLastLineShown() {
  if (showsLastLine) screen.scrollTop = screen.scrollHeight;
}
screen.addEventListener('scroll', () => {
  showsLastLine = screen.scrollTop + screen.clientHeight >= screen.scrollHeight - 2;
});
new ResizeObserver(keepLastLineShown).observe(screen);

// ---- The synthesizer: the page's one render ---------------------------------------------

// synth.tune, once the worker has described it: where the tune lies in the module's shared
// memory, and the page's views of it, made once.
let synth = null;
function startSynth() {
  // A page shown again from the browser's history: its console goes on, as a terminal's.
  if (screen.textContent !== '') endConsoleRun();
  runs = 0;
  const worker = new Worker('render_worker.js');
  synth = { worker, tune: null, rendered: false };
  worker.onmessage = ({ data }) => {
    if (data.kind === 'line') printLine(data.text, data.stream);
    const handler = kSynthMessages[data.kind];
    if (handler) handler(data);
  };
  worker.onerror = (event) => {
    printLine(`pelloquin: the render stopped: ${event.message}`, 'stderr');
    endSynth();
  };
  worker.postMessage({ command: 'start', threads: renderThreads });
}

const kSynthMessages = {
  tune: (tune) => followTune(tune),
  rendered: (rendered) => {
    synth.rendered = true;
    showTime('Rendered', rendered);
  },
  broken: () => endSynth(),
  wav: (wav) => {
    run.written = true;
    offerWav(wav.bytes).click();
  },
  'wav ended': ({ status }) => {
    if (status !== 0) forgetWav();  // what failed is said on standard error
    endRun(run);
  },
};

function followTune(described) {
  const tune = {
    ...described,
    samples: new Float32Array(described.memory, described.outputAddress, 2 * described.totalFrames),
    framesDone: new Uint32Array(described.memory, described.framesDoneAddress, 1),
    framesWritten: new Uint32Array(described.memory, described.framesWrittenAddress, 1),
  };
  synth.tune = tune;
  overview.follow(tune.samples, tune.framesDone, tune.totalFrames);
  meters.follow(new Float32Array(tune.memory, tune.peaksAddress,
                                 meters.count * Math.ceil(tune.totalFrames / tune.blockFrames)),
                tune.blockFrames);
  meters.markOutputs(tune.hasOutput);
  element('length').textContent = minutesAndSeconds(Math.floor(tune.totalFrames / kSampleRate));
  cue = clampFrame(cue, tune.totalFrames);
  showMediaMetadata();
  setState('idle');
  wake();
}

// The synthesizer's end: when the page goes, or when it failed. Everything it holds goes with
// it: the worker, the module's threads and memory, and every view of that memory.
function endSynth() {
  if (synth === null) return;
  if (run !== null && run.playback) stopPlaying();
  run = null;
  synth.worker.terminate();
  synth = null;
  overview.letGo();
  meters.letGo();
  setState('off');
}

// How long the render took, in seconds and against the tune's own length.
function showTime(what, { milliseconds, tuneSeconds, threads }) {
  const seconds = milliseconds / 1000;
  const realTime = tuneSeconds / seconds;
  const on = threads === 1 ? 'one thread' : `${threads} threads`;
  note.textContent = `${what} in ${seconds.toFixed(2)} s on ${on} (${realTime.toFixed(1)}x real time).`;
}

// ---- Runs of the program, and what can be done --------------------------------------------

// One run at a time, as the program runs one mode: playing (run.playback) or writing. A run
// after the first starts with a line of its own and the banner, as a second run in a
// terminal does; the first run's banner is the one printed as the page loaded. What the last
// run failed at is shown until the next one starts.
let run = null;
let runs = 0;
function startRun(kind) {
  problem.hidden = true;
  if (runs > 0) {
    endConsoleRun();
    synth.worker.postMessage({ command: 'banner' });
  }
  ++runs;
  run = { kind, playback: null };
  synth.worker.postMessage({ command: kind });
  return run;
}

function endRun(ended) {
  if (ended === null || run !== ended) return;
  run = null;
  setState('idle');
}

// What can be done now: before the tune is known nothing; between runs play, write or move
// the cue; while playing pause, stop or seek; while writing nothing but the settings. A
// button that loses the focus by it gets it back when it can be pressed again, or hands it to
// the primary control.
const kEnabled = {
  off: [],
  idle: [playButton, wavButton, linkButton],
  playing: [playButton, stopButton, linkButton],
  writing: [linkButton],
};
let state = 'off';
let focusToRestore = null;
function setState(next) {
  state = next;
  const focused = document.activeElement;
  for (const button of [playButton, stopButton, wavButton, linkButton]) {
    button.disabled = !kEnabled[state].includes(button);
  }
  overviewElement.setAttribute('aria-disabled', String(state === 'off' || state === 'writing'));
  showPlayButton();
  if (focused instanceof HTMLButtonElement && focused.disabled) focusToRestore = focused;
  if (focusToRestore !== null) {
    const next = focusToRestore.disabled ? playButton : focusToRestore;
    const lost = document.activeElement === document.body || document.activeElement === focusToRestore;
    if (!next.disabled && lost) next.focus();
    if (!next.disabled) focusToRestore = null;
  }
  showMediaState();
  wake();
}

// The primary control: Play between runs, Pause while playing, Resume while paused.
function showPlayButton() {
  const playback = run === null ? null : run.playback;
  const playing = playback !== null && !isPaused(playback);
  const label = playing ? 'Pause' : playback !== null ? 'Resume' : 'Play';
  playButton.querySelector('.label').textContent = label;
  playButton.querySelector('use').setAttribute('href', playing ? '#icon-pause' : '#icon-play');
}

// ---- Playback ------------------------------------------------------------------------

// The frame playback starts from between runs: the start, where the overview was clicked or
// a key moved it, or a #t= link's moment.
let cue = 0;

function play(from = cue) {
  if (state !== 'idle') return;
  const tune = synth.tune;
  const at = clampFrame(from, tune.totalFrames);
  const start = at < tune.totalFrames ? at : 0;  // from the very end, the tune starts again
  const thisRun = startRun('play');
  const playback = openOutput(tune, start, currentGain(), looping);
  thisRun.playback = playback;
  setState('playing');
  playback.progress = setInterval(() => showPlayed(thisRun), kPollMilliseconds);
  playback.opened.catch((error) => {
    if (!playback.closed) cannotPlay(thisRun, error);
  });
}

function cannotPlay(thisRun, error) {
  printLine(`pelloquin: cannot open audio output: ${error.message} ` +
            '(use Write WAV to write a WAV file)', 'stderr');
  if (run === thisRun) stopPlaying();
}

function playOrPause() {
  if (run !== null && run.playback !== null) {
    setPaused(run.playback, !isPaused(run.playback));
    showPlayButton();
    showMediaState();
    wake();
  } else {
    play();
  }
}

// The end of playback, at the tune's end, on Escape or Stop: the audio stops at once, and
// the next Play starts from the beginning. The picture stays; the run's output goes.
function stopPlaying(requestedAt = performance.now()) {
  const playback = run.playback;
  playback.stopRequestedAt = requestedAt;
  clearInterval(playback.progress);
  closeOutput(playback);
  cue = 0;
  endRun(run);
}

// The progress line, every 10 ms: the position, in percent of the tune, truncated. At the
// end (unless looping, or paused there) the last frames are still on their way to the
// speakers: the output is closed once they have left it.
function showPlayed(thisRun) {
  const playback = thisRun.playback;
  const played = Math.min(positionOf(playback), playback.totalFrames);
  showProgress(`${Math.floor((played * 100) / playback.totalFrames)}% played`);
  if (played >= playback.totalFrames && !looping && !isPaused(playback)) {
    clearInterval(playback.progress);
    setTimeout(() => { if (run === thisRun) stopPlaying(); }, 1000 * outputLatency(playback) + kPollMilliseconds);
  }
}

// Moves playback, or the cue between runs, to a frame.
function moveTo(frame) {
  if (synth === null || synth.tune === null || state === 'writing' || state === 'off') return;
  if (run !== null && run.playback !== null) seekTo(run.playback, frame);
  else cue = clampFrame(frame, synth.tune.totalFrames);
  showMediaState();
  wake();
}

function moveBy(frames) {
  moveTo(shownPosition() + frames);
}

// The frame the page shows: where playback is, or the cue between runs.
function shownPosition() {
  if (run !== null && run.playback !== null) return Math.min(positionOf(run.playback), run.playback.totalFrames);
  return cue;
}

// A click or a drag on the overview: between runs, playback starts there; while playing it
// moves there.
function followPointer(event) {
  if (overviewElement.getAttribute('aria-disabled') === 'true') return;
  if (event.type === 'pointerdown') {
    if (event.button !== 0) return;
    overviewElement.setPointerCapture(event.pointerId);
    if (run === null) {
      play(overview.frameAt(event.clientX));
      return;
    }
  } else if (!overviewElement.hasPointerCapture(event.pointerId)) {
    return;
  }
  moveTo(overview.frameAt(event.clientX));
}

// ---- What moves on the screen -------------------------------------------------------------

// Once a screen frame while anything moves: the picture as the render goes, the playhead,
// the times, the meters (falling to nothing when nothing is heard), the waiting for the
// render and the export's progress. It stops once everything has come to rest.
let animation = null;
let shownSecond = null;
function wake() {
  if (animation === null) animation = requestAnimationFrame(showEverything);
}
function showEverything(now) {
  animation = null;
  if (synth === null || synth.tune === null) return;
  const tune = synth.tune;
  overview.update();
  const playback = run === null ? null : run.playback;
  const frame = shownPosition();
  overview.showPosition(frame, playback !== null);
  const waitingNow = playback !== null && isWaiting(playback);
  const heard = playback !== null && !isPaused(playback) && !waitingNow && frame < tune.totalFrames;
  meters.show(heard ? frame : null, now);
  waiting.hidden = !waitingNow;
  timeDisplay.classList.toggle('waiting', waitingNow);
  showTimes(Math.floor(frame / kSampleRate), tune.totalFrames);
  const writing = run !== null && run.kind === 'wav' && !run.written;
  if (writing) showWavProgress(Atomics.load(tune.framesWritten, 0) / tune.totalFrames);
  const rendering = overview.summed < tune.totalFrames;
  if (rendering || (playback !== null && !isPaused(playback)) || !meters.resting || writing) wake();
}

// "1:23 / 3:32", and the same for the overview as a slider.
function showTimes(second, totalFrames) {
  if (second === shownSecond) return;
  shownSecond = second;
  const total = Math.floor(totalFrames / kSampleRate);
  timeDisplay.textContent = `${minutesAndSeconds(second)} / ${minutesAndSeconds(total)}`;
  overviewElement.setAttribute('aria-valuemax', String(total));
  overviewElement.setAttribute('aria-valuenow', String(second));
  overviewElement.setAttribute('aria-valuetext',
                               `${minutesAndSeconds(second)} of ${minutesAndSeconds(total)}`);
}

function minutesAndSeconds(seconds) {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

// ---- The WAV export --------------------------------------------------------------------

// The module writes the file into its own file system, from the page's render (behind it, if
// it still runs), and the page offers it.
function writeWav() {
  if (state !== 'idle') return;
  startRun('wav');
  forgetWav();
  showWavProgress(0);
  setState('writing');
}

function showWavProgress(share) {
  wavProgress.hidden = false;
  wavProgress.value = share;
  wavState.textContent = `Writing WAV… ${Math.floor(100 * share)}%`;
}

// The file written last, offered for download: one object URL at a time, revoked when the
// next file replaces it and when the page goes, so that the browser keeps one file's memory.
let wavUrl = null;
function offerWav(bytes) {
  forgetWav();
  wavProgress.hidden = true;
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
  wavState.textContent = '';
  wavProgress.hidden = true;
  if (wavUrl !== null) URL.revokeObjectURL(wavUrl);
  wavUrl = null;
}

// ---- Volume, mute and loop -----------------------------------------------------------------

// Volume and mute are remembered by the browser for the next visit; loop is for this one.
const kVolumeKey = 'pelloquin.volume';
const kMutedKey = 'pelloquin.muted';
let looping = false;

function remembered(key, fallback) {
  try {
    const value = localStorage.getItem(key);
    return value === null ? fallback : value;
  } catch {
    return fallback;  // storage switched off
  }
}
function remember(key, value) {
  try {
    localStorage.setItem(key, String(value));
  } catch {
    // Storage switched off or full: the setting holds for this visit.
  }
}

// The slider's share, squared: the ear hears loudness roughly so.
function currentGain() {
  return muteButton.getAttribute('aria-pressed') === 'true' ? 0 : (volumeSlider.value / 100) ** 2;
}
function applyGain() {
  if (run !== null && run.playback !== null) setGain(run.playback, currentGain());
}

function setMuted(muted) {
  muteButton.setAttribute('aria-pressed', String(muted));
  muteButton.querySelector('use').setAttribute('href', muted ? '#icon-muted' : '#icon-sound');
  remember(kMutedKey, muted);
  applyGain();
}

function setLoop(loop) {
  looping = loop;
  loopButton.setAttribute('aria-pressed', String(loop));
  if (run !== null && run.playback !== null) setLooping(run.playback, loop);
}

volumeSlider.value = remembered(kVolumeKey, '100');
setMuted(remembered(kMutedKey, 'false') === 'true');
volumeSlider.addEventListener('input', () => {
  remember(kVolumeKey, volumeSlider.value);
  applyGain();
});
muteButton.addEventListener('click', () => setMuted(muteButton.getAttribute('aria-pressed') !== 'true'));
loopButton.addEventListener('click', () => setLoop(!looping));

// ---- Links to a moment: #t=1:10 ----------------------------------------------------------

// "#t=1:10" or "#t=70": that moment, in frames; null for any other fragment.
function momentOf(hash) {
  const found = /^#t=(?:(\d+):)?(\d+(?:\.\d+)?)$/.exec(hash);
  if (found === null) return null;
  return Math.round((Number(found[1] || 0) * 60 + Number(found[2])) * kSampleRate);
}

// The page opened at a moment cues playback there; a link to a moment followed on the page
// moves playback there.
function followLink() {
  const frame = momentOf(location.hash);
  if (frame === null) return;
  if (synth === null || synth.tune === null) cue = frame;  // placed once the tune is known
  else moveTo(frame);
}

// The page's address at the playhead's second, copied for sharing; the line says what was
// copied, and gives the link where the clipboard is not to be had.
async function copyLink() {
  const second = Math.floor(shownPosition() / kSampleRate);
  const url = `${location.origin}${location.pathname}${location.search}#t=${minutesAndSeconds(second)}`;
  linkState.textContent = '';
  try {
    await navigator.clipboard.writeText(url);
    linkState.textContent = `Link to ${minutesAndSeconds(second)} copied.`;
  } catch {
    const link = document.createElement('a');
    link.href = url;
    link.textContent = url;
    linkState.append(`Link to ${minutesAndSeconds(second)}: `, link);
  }
}

// ---- The system's media controls ----------------------------------------------------------

function showMediaMetadata() {
  if (!('mediaSession' in navigator)) return;
  navigator.mediaSession.metadata = new MediaMetadata({ title: kTitle, artist: kArtist });
}

function showMediaState() {
  if (!('mediaSession' in navigator) || synth === null || synth.tune === null) return;
  const playback = run === null ? null : run.playback;
  navigator.mediaSession.playbackState = playback === null ? 'none' : isPaused(playback) ? 'paused' : 'playing';
  const duration = synth.tune.totalFrames / kSampleRate;
  navigator.mediaSession.setPositionState({
    duration, playbackRate: 1, position: Math.min(shownPosition() / kSampleRate, duration),
  });
}

function takeMediaKeys() {
  if (!('mediaSession' in navigator)) return;
  const actions = {
    play: () => playOrPause(),
    pause: () => { if (run !== null && run.playback !== null && !isPaused(run.playback)) playOrPause(); },
    stop: () => { if (run !== null && run.playback !== null) stopPlaying(); },
    seekbackward: (details) => moveBy(-(details.seekOffset || 5) * kSampleRate),
    seekforward: (details) => moveBy((details.seekOffset || 5) * kSampleRate),
    seekto: (details) => moveTo(details.seekTime * kSampleRate),
  };
  for (const [action, handler] of Object.entries(actions)) {
    try {
      navigator.mediaSession.setActionHandler(action, (details) => { if (state !== 'off') handler(details); });
    } catch {
      // An action this browser does not know.
    }
  }
}

// ---- Keys ----------------------------------------------------------------------------------

// The keys of the player, as the page lists them: each acts with the focus anywhere on the
// page, except on a control that takes the key itself.
const kKeys = [
  { shown: ['Space'], keys: [' '], does: 'play, pause', act: () => playOrPause() },
  { shown: ['←', '→'], keys: ['ArrowLeft', 'ArrowRight'], does: '5 s back, on',
    act: (key) => moveBy(key === 'ArrowRight' ? kSeekStepFrames : -kSeekStepFrames) },
  { shown: ['PageDown', 'PageUp'], keys: ['PageDown', 'PageUp'], does: '30 s back, on',
    act: (key) => moveBy(key === 'PageUp' ? kPageStepFrames : -kPageStepFrames) },
  { shown: ['Home', 'End'], keys: ['Home', 'End'], does: 'start, end',
    act: (key) => moveTo(key === 'End' ? Infinity : 0) },
  { shown: ['M'], keys: ['m', 'M'], does: 'mute', act: () => muteButton.click() },
  { shown: ['L'], keys: ['l', 'L'], does: 'loop', act: () => loopButton.click() },
  { shown: ['Esc'], keys: ['Escape'], does: 'stop',
    act: (key, event) => { if (run !== null && run.playback !== null) stopPlaying(event.timeStamp); } },
];
// The slider's own keys on the overview: up and down as right and left.
const kSliderKeys = { ArrowUp: 'ArrowRight', ArrowDown: 'ArrowLeft' };

// What a focused control does with a key itself: a button, a link or the console's fold
// presses on Space; the volume slider moves on the arrows and the keys of pages; the console
// scrolls on those of pages.
function takenByFocus(target, key) {
  const pressable = target instanceof HTMLButtonElement || target instanceof HTMLAnchorElement ||
                    target instanceof HTMLElement && target.tagName === 'SUMMARY';
  if (pressable) return key === ' ' || key === 'Enter';
  if (target instanceof HTMLInputElement) return !['m', 'M', 'l', 'L', 'Escape', ' '].includes(key);
  if (target === screen) return ['PageUp', 'PageDown', 'Home', 'End'].includes(key);
  return false;
}

function takeKey(event) {
  if (event.ctrlKey || event.altKey || event.metaKey) return;
  const key = event.target === overviewElement ? (kSliderKeys[event.key] || event.key) : event.key;
  if (takenByFocus(event.target, key)) return;
  const entry = kKeys.find(({ keys }) => keys.includes(key));
  if (entry === undefined) return;
  if (entry.keys[0] !== 'Escape' || (run !== null && run.playback !== null)) event.preventDefault();
  entry.act(key, event);
}

function listKeys() {
  const list = element('keys');
  for (const { shown, does } of kKeys) {
    const item = document.createElement('div');
    const keys = document.createElement('dt');
    for (const name of shown) {
      const kbd = document.createElement('kbd');
      kbd.textContent = name;
      keys.append(kbd, ' ');
    }
    const what = document.createElement('dd');
    what.textContent = does;
    item.append(keys, what);
    list.appendChild(item);
  }
}

playButton.addEventListener('click', playOrPause);
stopButton.addEventListener('click', () => { if (run !== null && run.playback !== null) stopPlaying(); });
wavButton.addEventListener('click', writeWav);
linkButton.addEventListener('click', copyLink);
document.addEventListener('keydown', takeKey);
for (const type of ['pointerdown', 'pointermove']) overviewElement.addEventListener(type, followPointer);
window.addEventListener('hashchange', followLink);

// ---- The page's life -------------------------------------------------------------------

// The synthesizer starts with the page; in a browser that lacks what the page needs, the line
// that says so, and every control that plays stays disabled.
function begin() {
  const missing = missingSupport();
  if (missing !== null) {
    printLine(missing, 'stderr');
    return;
  }
  followLink();
  startSynth();
}

// When the page goes (closed, reloaded, or kept in the browser's history), everything it
// holds goes with it: the file's object URL, the audio output, the synthesizer with its
// threads and memory. A page the browser shows again from its history starts anew.
function endEverything() {
  forgetWav();
  endSynth();
}

listKeys();
takeMediaKeys();
window.addEventListener('pagehide', endEverything);
window.addEventListener('pageshow', (event) => { if (event.persisted) begin(); });
begin();
