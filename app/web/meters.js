// Eleven meters, one per instrument, named by its number: each shows the instrument's level
// at the playhead while the tune plays, the peak of the block the playhead is in as the
// render published it, on a scale of decibels. A meter falls no faster than the eye can
// follow, and to nothing when playback pauses or ends; it rises at once.
'use strict';

const kFloorDecibels = -48;  // the empty meter
const kTopDecibels = 6;      // the full one: instruments go above 0 dB, the mix is clamped
const kFallDecibelsPerSecond = 30;

// A peak on the meters' scale: decibels, from the empty meter to the full one.
function decibelsOf(peak) {
  if (!(peak > 0)) return kFloorDecibels;
  return Math.min(Math.max(20 * Math.log10(peak), kFloorDecibels), kTopDecibels);
}

class InstrumentMeters {
  constructor(element, count) {
    this.count = count;
    this.bars = [];
    for (let i = 0; i < count; ++i) {
      const meter = document.createElement('div');
      meter.className = 'meter';
      meter.innerHTML = '<div class="bar"><div class="level"></div></div>';
      const name = document.createElement('span');
      name.textContent = String(i);
      meter.appendChild(name);
      element.appendChild(meter);
      this.bars.push(meter.querySelector('.level'));
    }
    // The decibels each meter shows, and when it last moved; what it heads for.
    this.shown = new Array(count).fill(kFloorDecibels);
    this.targets = new Array(count).fill(kFloorDecibels);
    this.shownAt = 0;
    this.peaks = null;
    this.block = null;  // the block shown, null when none
    this.drawAll();
  }

  // Instruments with no output of their own stay empty, and say why.
  markOutputs(hasOutput) {
    hasOutput.forEach((heard, i) => {
      const meter = this.bars[i].closest('.meter');
      meter.classList.toggle('silent', !heard);
      meter.title = heard ? `instrument ${i}` : `instrument ${i}: no output of its own (it modulates others)`;
    });
  }

  // The peaks the render publishes (a Float32Array, count a block) and the block length.
  follow(peaks, blockFrames) {
    this.peaks = peaks;
    this.blockFrames = blockFrames;
  }

  letGo() {
    this.peaks = null;
  }

  // The published peaks of one block, by instrument.
  peaksOf(block) {
    return Array.from(this.peaks.subarray(block * this.count, (block + 1) * this.count));
  }

  // The levels at a frame of the tune that is being played, whose block the render has
  // finished; null when nothing is heard (paused, ended, or waiting for the render), and the
  // meters fall.
  show(frame, now = performance.now()) {
    const seconds = Math.max(0, (now - this.shownAt) / 1000);
    this.shownAt = now;
    this.block = frame === null || this.peaks === null ? null : Math.floor(frame / this.blockFrames);
    for (let i = 0; i < this.count; ++i) {
      this.targets[i] = this.block === null ? kFloorDecibels : decibelsOf(this.peaks[this.block * this.count + i]);
      this.shown[i] = Math.max(this.targets[i], this.shown[i] - kFallDecibelsPerSecond * seconds);
    }
    this.drawAll();
  }

  // Whether every meter has come to rest at nothing, and needs no more screen frames.
  get resting() {
    return this.block === null && this.shown.every((decibels) => decibels === kFloorDecibels);
  }

  drawAll() {
    this.bars.forEach((bar, i) => {
      const share = (this.shown[i] - kFloorDecibels) / (kTopDecibels - kFloorDecibels);
      bar.style.clipPath = `inset(${(100 * (1 - share)).toFixed(2)}% 0 0 0)`;
    });
  }
}
