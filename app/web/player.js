// Live playback in the page: a run's audio output, from the AudioContext through the worklet
// that plays the tune and the gain of the volume control, and its position, seek, pause and
// loop. The render publishes finished frames in the module's shared memory, the worklet plays
// only those, from the position on, and the page moves the position, pauses and loops
// through a control array shared with it. Everything an output makes is let go when it
// closes, however its run ends: the page keeps nothing of a run but what it showed.
'use strict';

const kSampleRate = 44100;
// The control array's cells, as playback_worklet.js names them.
const kPosition = 0;
const kSeekRequest = 1;
const kPaused = 2;
const kLoop = 3;
const kControlCells = 4;

// The audio output of a run, playing the tune from frame `from` on at `gain`, looping or not.
// Returns the playback at once; its output opens meanwhile (`opened` resolves, or rejects
// with what failed). Made in the click, key press or media key that asked for it: browsers
// start audio only after such a gesture.
function openOutput(tune, from, gain, loop) {
  const control = new Int32Array(new SharedArrayBuffer(kControlCells * Int32Array.BYTES_PER_ELEMENT));
  control[kPosition] = from;
  control[kLoop] = loop ? 1 : 0;
  const audio = new AudioContext({ sampleRate: kSampleRate, latencyHint: 'interactive' });
  const playback = {
    audio, control, tune, totalFrames: tune.totalFrames, framesDone: tune.framesDone,
    node: null, gain: null, firstAudioFrame: null, closed: false,
  };
  playback.opened = connectWorklet(playback, gain);
  return playback;
}

async function connectWorklet(playback, gain) {
  await playback.audio.audioWorklet.addModule('playback_worklet.js');
  if (playback.closed) return;  // ended while the worklet loaded
  const audio = playback.audio;
  const node = new AudioWorkletNode(audio, 'tune-playback', { numberOfInputs: 0, outputChannelCount: [2] });
  playback.node = node;
  playback.gain = new GainNode(audio, { gain });
  node.connect(playback.gain).connect(audio.destination);
  node.port.onmessage = ({ data }) => {
    if (data.kind === 'first frame') playback.firstAudioFrame = data.audioFrame;
  };
  const tune = playback.tune;
  node.port.postMessage({ kind: 'tune', memory: tune.memory, outputAddress: tune.outputAddress,
                          framesDoneAddress: tune.framesDoneAddress, totalFrames: tune.totalFrames,
                          control: playback.control.buffer });
}

// The end of an output: the sound stops at once, and everything the output made goes. The
// worklet first lets go of its views of the tune and ends its processing: a context closed
// while its worklet still processes keeps the worklet's node, and with it the context, for
// as long as the page lives. Then the port, the handler on it, the nodes and the context.
// Resolves once the context is closed.
const kReleaseMilliseconds = 50;  // for a worklet that no longer processes: a suspended context
function closeOutput(playback) {
  if (playback.closed) return playback.closing;
  playback.closed = true;
  setPaused(playback, true);  // silence from the next quantum on
  playback.closing = releaseWorklet(playback)
    .then(() => playback.audio.close())
    .catch(() => {})  // closed already, by the browser
    .then(() => { playback.closedAt = performance.now(); });
  playback.tune = null;
  playback.framesDone = null;
  return playback.closing;
}

async function releaseWorklet(playback) {
  const node = playback.node;
  if (node === null) return;  // ended before the worklet loaded
  await new Promise((resolve) => {
    node.port.onmessage = ({ data }) => { if (data.kind === 'released') resolve(); };
    setTimeout(resolve, kReleaseMilliseconds);
    node.port.postMessage({ kind: 'release' });
  });
  node.port.onmessage = null;
  node.port.close();
  node.disconnect();
  playback.gain.disconnect();
  playback.node = null;
  playback.gain = null;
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
  Atomics.store(playback.control, kSeekRequest, clampFrame(frame, playback.totalFrames) + 1);
}

function clampFrame(frame, totalFrames) {
  return Math.min(Math.max(Math.round(frame), 0), totalFrames);
}

function setPaused(playback, paused) {
  Atomics.store(playback.control, kPaused, paused ? 1 : 0);
}

function setLooping(playback, loop) {
  Atomics.store(playback.control, kLoop, loop ? 1 : 0);
}

function setGain(playback, gain) {
  if (playback.gain !== null) playback.gain.gain.setTargetAtTime(gain, playback.audio.currentTime, 0.01);
}

// Whether playback stands at a frame the render has not finished: it plays silence until it
// has. Not when paused, nor at the tune's end.
function isWaiting(playback) {
  if (playback.closed) return false;
  const position = positionOf(playback);
  return !isPaused(playback) && position < playback.totalFrames &&
         position >= Atomics.load(playback.framesDone, 0);
}

// How long the last frames take from the worklet to the speakers.
function outputLatency(playback) {
  return playback.audio.baseLatency + (playback.audio.outputLatency || 0);
}
