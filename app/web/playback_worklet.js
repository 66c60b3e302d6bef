// The page's audio output: plays the tune from the module's shared memory, frame by frame
// from the first, and only frames the render has published as finished. When playback
// catches up with the render it plays silence and waits, skipping and repeating nothing.
'use strict';

class TunePlayback extends AudioWorkletProcessor {
  constructor() {
    super();
    this.tune = null;
    this.played = 0;
    this.port.onmessage = ({ data }) => {
      this.tune = {
        samples: new Float32Array(data.memory, data.outputAddress, data.totalFrames * 2),
        framesDone: new Uint32Array(data.memory, data.framesDoneAddress, 1),
        totalFrames: data.totalFrames,
        // Frames played so far, for the page's progress line.
        played: new Int32Array(data.played),
      };
    };
  }

  process(inputs, outputs) {
    const [left, right] = outputs[0];
    const tune = this.tune;
    if (tune === null || this.played >= tune.totalFrames) return true;
    // Read with Atomics: every frame below the count is completely written.
    const ready = Math.min(Atomics.load(tune.framesDone, 0), tune.totalFrames);
    const count = Math.min(left.length, ready - this.played);
    if (count > 0 && this.played === 0) {
      this.port.postMessage({ kind: 'first frame', audioFrame: currentFrame });
    }
    for (let i = 0; i < count; ++i) {
      const frame = this.played + i;
      left[i] = tune.samples[2 * frame];
      right[i] = tune.samples[2 * frame + 1];
    }
    this.played += Math.max(count, 0);
    Atomics.store(tune.played, 0, this.played);
    return true;
  }
}

registerProcessor('tune-playback', TunePlayback);
