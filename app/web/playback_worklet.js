// The page's audio output: plays the tune from the module's shared memory, from the
// position on, and only frames the render has published as finished. When playback catches
// up with the render it plays silence and waits, skipping and repeating nothing. The page
// moves the position (a seek) and pauses through a shared control array; the worklet alone
// writes the position.
'use strict';

// The control array's cells, as the page's player.js names them.
const kPosition = 0;     // the next frame to play
const kSeekRequest = 1;  // a frame to go on from, plus one; 0 when none is asked for
const kPaused = 2;       // 1 while paused

class TunePlayback extends AudioWorkletProcessor {
  constructor() {
    super();
    this.tune = null;
    this.started = false;
    this.tap = null;
    this.port.onmessage = ({ data }) => {
      if (data.kind === 'tune') this.tune = this.tuneOf(data);
      else if (data.kind === 'tap') this.tap = this.tapOf(data);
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

  process(inputs, outputs) {
    const tune = this.tune;
    if (tune === null) return true;
    const control = tune.control;
    const seek = Atomics.exchange(control, kSeekRequest, 0);
    let position = seek > 0 ? seek - 1 : Atomics.load(control, kPosition);
    if (Atomics.load(control, kPaused) === 0 && position < tune.totalFrames) {
      const [left, right] = outputs[0];
      // Read with Atomics: every frame below the count is completely written.
      const ready = Math.min(Atomics.load(tune.framesDone, 0), tune.totalFrames);
      const count = Math.max(0, Math.min(left.length, ready - position));
      for (let i = 0; i < count; ++i) {
        left[i] = tune.samples[2 * (position + i)];
        right[i] = tune.samples[2 * (position + i) + 1];
      }
      if (count > 0 && !this.started) {
        this.started = true;
        this.port.postMessage({ kind: 'first frame', audioFrame: currentFrame });
      }
      if (this.tap !== null && count > 0) this.record(position, count, ready, left, right);
      position += count;
    }
    Atomics.store(control, kPosition, position);
    return true;
  }

  // For the tests: from the tap's arrival on, every frame of the tune handed to the output,
  // as long as there is room, and for each quantum its first frame, its count and the frames
  // published when it was played. quanta[0] counts the quanta recorded.
  tapOf(data) {
    return { samples: new Float32Array(data.samples), quanta: new Int32Array(data.quanta), frames: 0 };
  }

  record(position, count, ready, left, right) {
    const tap = this.tap;
    const quantum = Atomics.load(tap.quanta, 0);
    if (2 * (tap.frames + count) > tap.samples.length || 3 * quantum + 4 > tap.quanta.length) return;
    for (let i = 0; i < count; ++i) {
      tap.samples[2 * (tap.frames + i)] = left[i];
      tap.samples[2 * (tap.frames + i) + 1] = right[i];
    }
    tap.frames += count;
    tap.quanta.set([position, count, ready], 1 + 3 * quantum);
    Atomics.store(tap.quanta, 0, quantum + 1);
  }
}

registerProcessor('tune-playback', TunePlayback);
