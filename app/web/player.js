// Live playback in the page: a run's audio output, its position, seek and pause, and what
// moves with the position: the progress line, the times, the overview's playhead and the
// meters. The render publishes finished frames in the module's shared memory, the worklet
// plays only those, from the position on, and the page moves the position and pauses
// through a control array shared with it.
'use strict';

const kSampleRate = 44100;
const kSeekStepFrames = 5 * kSampleRate;  // what an arrow key moves
// The control array's cells, as playback_worklet.js names them.
const kPosition = 0;
const kSeekRequest = 1;
const kPaused = 2;

// The audio output of a run, from the AudioContext to the worklet that plays the tune.
async function openOutput(thisRun) {
  const control = new Int32Array(new SharedArrayBuffer(3 * Int32Array.BYTES_PER_ELEMENT));
  // Made here, in the click: browsers start audio only after a user gesture.
  const audio = new AudioContext({ sampleRate: kSampleRate, latencyHint: 'interactive' });
  const playback = {
    audio, control, node: null, tune: null, framesDone: null, totalFrames: 0,
    firstAudioFrame: null, timer: null, animation: null, shownSecond: null,
  };
  thisRun.playback = playback;  // from here on, the end of the run closes the context
  await audio.audioWorklet.addModule('playback_worklet.js');
  if (playback.stopRequestedAt !== undefined) return;  // ended while the worklet loaded
  const node = new AudioWorkletNode(audio, 'tune-playback',
                                    { numberOfInputs: 0, outputChannelCount: [2] });
  playback.node = node;
  node.connect(audio.destination);
  node.port.onmessage = ({ data }) => {
    if (data.kind === 'first frame') playback.firstAudioFrame = data.audioFrame;
  };
  thisRun.handlers.tune = (tune) => followTune(thisRun, tune);
  thisRun.handlers.rendered = (rendered) => showTime('Rendered', rendered);
  thisRun.handlers.ended = () => stopPlaying(thisRun);
  thisRun.worker.postMessage({ command: 'play' });
}

// The tune as the render worker describes it, before the render begins: the worklet plays
// it, the overview draws it and the meters read its peaks.
function followTune(thisRun, tune) {
  const playback = thisRun.playback;
  playback.tune = tune;
  playback.totalFrames = tune.totalFrames;
  playback.framesDone = new Uint32Array(tune.memory, tune.framesDoneAddress, 1);
  playback.node.port.postMessage({ kind: 'tune', ...tune, control: playback.control.buffer });
  overview.follow(new Float32Array(tune.memory, tune.outputAddress, 2 * tune.totalFrames),
                  playback.framesDone, tune.totalFrames);
  meters.follow(new Float32Array(tune.memory, tune.peaksAddress,
                                 meters.count * Math.ceil(tune.totalFrames / tune.blockFrames)),
                tune.blockFrames);
  playback.timer = setInterval(() => showPlayed(thisRun), kPollMilliseconds);
  const animate = () => {
    showPosition(playback);
    playback.animation = requestAnimationFrame(animate);
  };
  animate();
}

// Where playback is: the frame it plays next, or the one it has been asked to go to.
function positionOf(playback) {
  const requested = Atomics.load(playback.control, kSeekRequest);
  return requested > 0 ? requested - 1 : Atomics.load(playback.control, kPosition);
}

function isPaused(playback) {
  return Atomics.load(playback.control, kPaused) === 1;
}

// Playback goes on from that frame. One not yet rendered is waited for in silence.
function seekTo(playback, frame) {
  if (playback.tune === null) return;
  const to = Math.min(Math.max(Math.round(frame), 0), playback.totalFrames);
  Atomics.store(playback.control, kSeekRequest, to + 1);
  showPosition(playback);
}

function togglePause(playback) {
  Atomics.store(playback.control, kPaused, isPaused(playback) ? 0 : 1);
  pauseButton.textContent = isPaused(playback) ? 'Resume' : 'Pause';
}

// The progress line, every 10 ms: the position, in percent of the tune, truncated.
function showPlayed(thisRun) {
  const playback = thisRun.playback;
  const played = Math.min(positionOf(playback), playback.totalFrames);
  showProgress(`${Math.floor((played * 100) / playback.totalFrames)}% played`);
  if (played >= playback.totalFrames) {
    // The last frames are still on their way to the speakers: the output is closed once
    // they have left it.
    clearInterval(playback.timer);
    const latency = playback.audio.baseLatency + (playback.audio.outputLatency || 0);
    setTimeout(() => stopPlaying(thisRun), 1000 * latency + kPollMilliseconds);
  }
}

// What moves with the position, once a screen frame: the picture, the playhead, the meters
// (where the render has published the playhead's block) and the times.
function showPosition(playback) {
  const frame = Math.min(positionOf(playback), playback.totalFrames);
  overview.update();
  overview.showPosition(frame);
  meters.show(frame < Atomics.load(playback.framesDone, 0) ? frame : null);
  const second = Math.floor(frame / kSampleRate);
  if (second !== playback.shownSecond) {
    playback.shownSecond = second;
    showTimes(second, playback.totalFrames);
  }
}

// "1:23 / 3:32", and the same for the overview as a slider.
function showTimes(second, totalFrames) {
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

// The end of playback, at the tune's end, on Escape or Stop: the audio stops at once. The
// picture stays; the run's memory goes with the run.
function stopPlaying(thisRun, requestedAt = performance.now()) {
  const playback = thisRun.playback;
  if (playback === null || playback.stopRequestedAt !== undefined) return;
  playback.stopRequestedAt = requestedAt;
  clearInterval(playback.timer);
  cancelAnimationFrame(playback.animation);
  playback.audio.close()
    .catch(() => {})  // closed already, by the browser
    .then(() => { playback.closedAt = performance.now(); });
  overview.letGo();
  overview.showPosition(null);
  meters.letGo();
  meters.show(null);
  showTimes(0, playback.totalFrames || tuneFrames);
  pauseButton.textContent = 'Pause';
  endRun(thisRun);
}

// Seeking with the pointer: a click or a drag on the overview moves playback there.
function followPointer(event) {
  const playback = run === null ? null : run.playback;
  if (playback === null || playback.tune === null) return;
  if (event.type === 'pointerdown') {
    if (event.button !== 0) return;
    overviewElement.setPointerCapture(event.pointerId);
  } else if (!overviewElement.hasPointerCapture(event.pointerId)) {
    return;
  }
  seekTo(playback, overview.frameAt(event.clientX));
}
