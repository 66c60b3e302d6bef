// The page's audio output: plays the tune from the module's shared memory, from the
// position on, and only frames the render has published as finished. When playback catches
// up with the render it plays silence and waits, skipping and repeating nothing; looping, it
// goes on from the first frame after the last. The page moves the position (a seek), pauses
// and loops through a shared control array; the worklet alone writes the position.
'use strict';

// The control array's cells, as the page's player.js names them.
const kPosition = 0;     // the next frame to play
const kSeekRequest = 1;  // a frame to go on from, plus one; 0 when none is asked for
const kPaused = 2;       // 1 while paused
const kLoop = 3;         // 1 while the tune starts again after its end

class TunePlayback extends AudioWorkletProcessor {
  constructor() {
    super();
    this.tune = null;
    this.started = false;
    this.released = false;
    this.tap = null;
    this.port.onmessage = ({ data }) => {
      if (data.kind === 'tune') this.tune = this.tuneOf(data);
      else if (data.kind === 'tap') this.tap = this.tapOf(data);
      else if (data.kind === 'release') this.release();
    };
  }

  tuneOf(data) {
    return {
      samples: new Float32Array(data.memory, data.outputAddress, data.totalFrames * 2),
      framesDone: new Uint32Array(data.memory, data.framesDoneAddress, 1),
      totalFrames: data.totalFrames,
      control: new Int32Array(data.control),
    };
  }

  // The page is done with this output: the views of the tune go, and at the next quantum
  // the processing ends, which lets the node go; the page hears of it, and closes the context.
  release() {
    this.tune = null;
    this.tap = null;
    this.released = true;
    this.port.onmessage = null;
  }

  process(inputs, outputs) {
    if (this.released) {
      this.port.postMessage({ kind: 'released' });
      return false;
    }
    const tune = this.tune;
    if (tune === null) return true;
    const control = tune.control;
    const seek = Atomics.exchange(control, kSeekRequest, 0);
    let position = seek > 0 ? seek - 1 : Atomics.load(control, kPosition);
    if (Atomics.load(control, kPaused) === 0) {
      position = this.play(tune, position, outputs[0]);
    }
    Atomics.store(control, kPosition, position);
    return true;
  }

  // Fills the quantum from position on with the frames that are ready; returns the position
  // after them.
  play(tune, position, [left, right]) {
    let filled = 0;
    while (filled < left.length) {
      if (position >= tune.totalFrames) {
        if (Atomics.load(tune.control, kLoop) === 0) break;
        position = 0;
      }
      // Read with Atomics: every frame below the count is completely written.
      const ready = Math.min(Atomics.load(tune.framesDone, 0), tune.totalFrames);
      const count = Math.max(0, Math.min(left.length - filled, ready - position));
      if (count === 0) break;  // waiting for the render
      for (let i = 0; i < count; ++i) {
        left[filled + i] = tune.samples[2 * (position + i)];
        right[filled + i] = tune.samples[2 * (position + i) + 1];
      }
      if (!this.started) {
        this.started = true;
        this.port.postMessage({ kind: 'first frame', audioFrame: currentFrame + filled });
      }
      if (this.tap !== null) this.record(position, count, ready, left, right, filled);
      position += count;
      filled += count;
    }
    return position;
  }

  // For the tests: from the tap's arrival on, every frame of the tune handed to the output,
  // as long as there is room, and for each run of frames its first frame, its count and the
  // frames published when it was played (a quantum that loops holds two runs). quanta[0]
  // counts the runs recorded.
  tapOf(data) {
    return { samples: new Float32Array(data.samples), quanta: new Int32Array(data.quanta), frames: 0 };
  }

  record(position, count, ready, left, right, offset) {
    const tap = this.tap;
    const quantum = Atomics.load(tap.quanta, 0);
    if (2 * (tap.frames + count) > tap.samples.length || 3 * quantum + 4 > tap.quanta.length) return;
    for (let i = 0; i < count; ++i) {
      tap.samples[2 * (tap.frames + i)] = left[offset + i];
      tap.samples[2 * (tap.frames + i) + 1] = right[offset + i];
    }
    tap.frames += count;
    tap.quanta.set([position, count, ready], 1 + 3 * quantum);
    Atomics.store(tap.quanta, 0, quantum + 1);
  }
}

registerProcessor('tune-playback', TunePlayback);
