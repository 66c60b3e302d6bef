// The tune as a picture: for each pixel column of the canvas, the smallest and the largest
// sample of the frames it covers, left channel above, right below, drawn as the render
// publishes the frames, from the moment the page loads: the listener sees the render run,
// and later run ahead of the playhead.
// Inside that outline, in a deeper colour, the column's root mean square around the middle:
// the tune is loud nearly throughout, and its outline alone shows little of its shape. The
// played part, the playhead and the part still to render lie over the canvas as elements of
// their own, which move without a redraw.
'use strict';

// Canvas pixels between the two channels' lanes.
const kLaneGap = 4;
// What a column keeps: per channel its smallest and largest sample and its sum of squares.
const kColumnValues = 6;
const kNoColumn = [Infinity, -Infinity, 0, Infinity, -Infinity, 0];

class TuneOverview {
  constructor(element) {
    this.element = element;
    this.canvas = element.querySelector('canvas');
    this.context = this.canvas.getContext('2d');
    this.played = element.querySelector('.played');
    this.playhead = element.querySelector('.playhead');
    this.pending = element.querySelector('.pending');
    this.tune = null;      // the samples and the count of finished frames, while there
    this.totalFrames = 0;
    this.columns = null;   // kColumnValues a column: left min, max, squares, then right
    this.summed = 0;       // frames taken into the columns so far
    this.drawnUpTo = 0;    // columns drawn (the last one drawn may grow still)
    this.firstDrawnAt = null;  // when the picture showed its first frames (performance.now())
    this.fitCanvas();
    new ResizeObserver(() => this.resize()).observe(element);
    matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => this.redraw());
  }

  // A new picture, for a tune about to be rendered: its samples (a Float32Array, left then
  // right) and the count of its finished frames (a Uint32Array of one, read with Atomics).
  follow(samples, framesDone, totalFrames) {
    this.tune = { samples, framesDone };
    this.totalFrames = totalFrames;
    this.fitCanvas();
    this.restart();
  }

  // The picture stays, but its samples are let go (the synthesizer that held them has ended).
  letGo() {
    this.tune = null;
  }

  // The lanes, in canvas pixels: each channel's top row and height.
  get lanes() {
    const height = Math.floor((this.canvas.height - kLaneGap) / 2);
    return [{ top: 0, height }, { top: this.canvas.height - height, height }];
  }

  // The first frame of column x: columns split the tune evenly, column x taking the frames
  // from x * totalFrames / width on (rounded up), so that columnOf is its inverse.
  firstFrameOf(x) {
    return Math.ceil((x * this.totalFrames) / this.canvas.width);
  }

  fitCanvas() {
    const ratio = window.devicePixelRatio || 1;
    const box = this.element.getBoundingClientRect();
    this.canvas.width = Math.max(1, Math.round(box.width * ratio));
    this.canvas.height = Math.max(1, Math.round(box.height * ratio));
  }

  // A new size: the columns are worked out again where the samples are still there; where
  // not, a picture drawn is stretched as it is.
  resize() {
    if (this.tune === null && this.drawnUpTo > 0) return;
    const ratio = window.devicePixelRatio || 1;
    const box = this.element.getBoundingClientRect();
    if (Math.round(box.width * ratio) === this.canvas.width &&
        Math.round(box.height * ratio) === this.canvas.height) return;
    this.fitCanvas();
    if (this.tune !== null) this.restart();
  }

  restart() {
    const width = this.canvas.width;
    this.columns = new Float64Array(kColumnValues * width);
    for (let x = 0; x < width; ++x) this.columns.set(kNoColumn, kColumnValues * x);
    this.summed = 0;
    this.drawnUpTo = 0;
    this.context.clearRect(0, 0, this.canvas.width, this.canvas.height);
    this.update();
  }

  // Takes in the frames finished since the last call and draws the columns they changed.
  update() {
    if (this.tune === null || this.columns === null) return;
    const done = Math.min(Atomics.load(this.tune.framesDone, 0), this.totalFrames);
    if (done > this.summed) {
      const firstColumn = this.columnOf(this.summed);
      this.sum(this.summed, done);
      this.summed = done;
      this.draw(Math.min(firstColumn, this.drawnUpTo), this.columnOf(done - 1) + 1);
    }
    this.pending.style.transform = `scaleX(${1 - done / this.totalFrames})`;
  }

  columnOf(frame) {
    return Math.floor((frame * this.canvas.width) / this.totalFrames);
  }

  sum(begin, end) {
    const samples = this.tune.samples;
    const columns = this.columns;
    for (let x = this.columnOf(begin); x < this.canvas.width; ++x) {
      const last = Math.min(end, this.firstFrameOf(x + 1));
      const at = kColumnValues * x;
      let leftMin = columns[at], leftMax = columns[at + 1], leftSquares = columns[at + 2];
      let rightMin = columns[at + 3], rightMax = columns[at + 4], rightSquares = columns[at + 5];
      for (let frame = Math.max(begin, this.firstFrameOf(x)); frame < last; ++frame) {
        const left = samples[2 * frame];
        const right = samples[2 * frame + 1];
        if (left < leftMin) leftMin = left;
        if (left > leftMax) leftMax = left;
        if (right < rightMin) rightMin = right;
        if (right > rightMax) rightMax = right;
        leftSquares += left * left;
        rightSquares += right * right;
      }
      columns.set([leftMin, leftMax, leftSquares, rightMin, rightMax, rightSquares], at);
      if (last === end) break;
    }
  }

  // Columns [begin, end): in each lane, the rows from the largest value down to the smallest,
  // +1 at the lane's top row and -1 at its bottom row, and over them the rows of the root
  // mean square, up and down from the middle.
  draw(begin, end) {
    const context = this.context;
    const style = getComputedStyle(this.element);
    const colours = [style.getPropertyValue('--wave').trim(), style.getPropertyValue('--wave-rms').trim()];
    const lanes = this.lanes;
    for (let x = begin; x < end; ++x) {
      context.clearRect(x, 0, 1, this.canvas.height);
      const at = kColumnValues * x;
      if (this.columns[at] === Infinity) continue;  // no frame of it yet
      const frames = Math.min(this.summed, this.firstFrameOf(x + 1)) - this.firstFrameOf(x);
      lanes.forEach((lane, channel) => {
        const [min, max, squares] = this.columns.subarray(at + 3 * channel, at + 3 * channel + 3);
        const rms = Math.sqrt(squares / frames);
        [[max, min], [Math.min(rms, max), Math.max(-rms, min)]].forEach(([high, low], layer) => {
          context.fillStyle = colours[layer];
          const top = rowOf(lane, high);
          context.fillRect(x, top, 1, rowOf(lane, low) - top + 1);
        });
      });
    }
    this.drawnUpTo = Math.max(this.drawnUpTo, end);
    if (this.firstDrawnAt === null && end > begin) this.firstDrawnAt = performance.now();
  }

  redraw() {
    if (this.columns !== null) this.draw(0, this.drawnUpTo);
  }

  // The playhead at a frame of the tune, and the part before it tinted as played (while it
  // plays; between runs the playhead only marks where the next run starts).
  showPosition(frame, played) {
    const share = this.totalFrames === 0 ? 0 : frame / this.totalFrames;
    this.played.style.transform = `scaleX(${played ? share : 0})`;
    this.playhead.style.left = `${100 * share}%`;
  }

  // The frame under a point of the page, for a click or a drag.
  frameAt(clientX) {
    const box = this.element.getBoundingClientRect();
    const share = Math.min(Math.max((clientX - box.left) / box.width, 0), 1);
    return Math.min(Math.floor(share * this.totalFrames), this.totalFrames - 1);
  }
}

function rowOf(lane, value) {
  return lane.top + Math.round(((1 - value) / 2) * (lane.height - 1));
}
