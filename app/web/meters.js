// Eleven meters, one per instrument, named by its number: each shows the instrument's level
// at the playhead while the tune plays, the peak of the block the playhead is in as the
// render published it, on a scale of decibels. A meter falls no faster than the eye can
// follow, and to nothing when playback pauses or ends; it rises at once. Under each, as on a
// mixer's strip, its Mute and Solo: the mix heard is every instrument with an output of its
// own that is not muted and, while any is soloed, soloed.
'use strict';

const kFloorDecibels = -48;  // the empty meter
const kTopDecibels = 6;      // the full one: instruments go above 0 dB, the mix is clamped
const kFallDecibelsPerSecond = 30;

// A peak on the meters' scale: decibels, from the empty meter to the full one.
function decibelsOf(peak) {
  if (!(peak > 0)) return kFloorDecibels;
  return Math.min(Math.max(20 * Math.log10(peak), kFloorDecibels), kTopDecibels);
}

// A strip's toggle: its letter, its name for a screen reader, and what it says it does.
const kStripToggles = [
  { kind: 'mute', letter: 'M', name: (i) => `Mute instrument ${i}`, title: (i) => `Mute instrument ${i}` },
  { kind: 'solo', letter: 'S', name: (i) => `Solo instrument ${i}`, title: (i) => `Play instrument ${i} alone` },
];

class InstrumentMeters {
  // onMix(): called when a Mute or Solo is pressed.
  constructor(element, count, onMix) {
    this.count = count;
    this.bars = [];
    this.toggles = { mute: [], solo: [] };
    this.hasOutput = new Array(count).fill(true);
    for (let i = 0; i < count; ++i) {
      const meter = document.createElement('div');
      meter.className = 'meter';
      meter.innerHTML = '<div class="bar" aria-hidden="true"><div class="level"></div></div>';
      const name = document.createElement('span');
      name.textContent = String(i);
      name.setAttribute('aria-hidden', 'true');
      meter.appendChild(name);
      for (const toggle of kStripToggles) {
        const button = document.createElement('button');
        button.id = `${toggle.kind}-${i}`;
        button.className = `strip ${toggle.kind}`;
        button.textContent = toggle.letter;
        button.setAttribute('aria-label', toggle.name(i));
        button.setAttribute('aria-pressed', 'false');
        button.title = toggle.title(i);
        button.disabled = true;  // until the tune is known
        button.addEventListener('click', () => {
          button.setAttribute('aria-pressed', String(button.getAttribute('aria-pressed') !== 'true'));
          this.showHeard();
          onMix();
        });
        meter.appendChild(button);
        this.toggles[toggle.kind].push(button);
      }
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

  // Instruments with no output of their own stay empty, and say why; there is nothing of
  // theirs to mute or to play alone.
  markOutputs(hasOutput) {
    this.hasOutput = hasOutput.slice();
    hasOutput.forEach((heard, i) => {
      const meter = this.bars[i].closest('.meter');
      meter.classList.toggle('silent', !heard);
      meter.title = heard ? `instrument ${i}` : `instrument ${i}: no output of its own (it modulates others)`;
    });
  }

  // Mute and Solo can be pressed (not while a file is written, which is of the mix heard).
  enableToggles(enabled) {
    for (const buttons of Object.values(this.toggles)) {
      buttons.forEach((button, i) => { button.disabled = !enabled || !this.hasOutput[i]; });
    }
  }

  pressed(kind, i) {
    return this.toggles[kind][i].getAttribute('aria-pressed') === 'true';
  }

  // The instruments left out of the mix, a bit each: those with an output that are muted,
  // or not soloed while another one is.
  get muted() {
    const soloing = this.toggles.solo.some((button, i) => this.hasOutput[i] && this.pressed('solo', i));
    let muted = 0;
    for (let i = 0; i < this.count; ++i) {
      const out = this.pressed('mute', i) || (soloing && !this.pressed('solo', i));
      if (this.hasOutput[i] && out) muted |= 1 << i;
    }
    return muted;
  }

  // A strip left out of the mix looks so.
  showHeard() {
    const muted = this.muted;
    this.bars.forEach((bar, i) => bar.closest('.meter').classList.toggle('left-out', (muted >> i) & 1));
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
