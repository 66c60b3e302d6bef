// The tune's notes around the playhead, as a tracker shows them: a column for each instrument,
// a row for each tick, the playhead's row in the middle and a few before and after it, read
// from the song's note sequence (each instrument's pattern at each position, and each
// pattern's NoteCodes). A note-on shows its note's name, a release "===" (fainter where the
// voice was released already), a hold a dot: the note goes on. Above the rows, the position
// in the tune and each instrument's pattern there.
'use strict';

const kRowsAround = 4;  // rows shown before the playhead's, and after it
const kHoldCode = 1;
const kNoteNames = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];
// The note number the Oscillator sounds at 440 Hz (A4): twelve to an octave, as it plays them.
const kNoteOfA4 = 81;

// What a NoteCode does, as the sequencer reads it: 1 holds, 2 to 127 start that note, 0 and
// 128 to 255 release.
function noteEvent(code) {
  if (code === kHoldCode) return 'hold';
  return code >= 2 && code <= 127 ? 'on' : 'off';
}

// A note number's name in scientific pitch notation, A4 at 440 Hz: 81 "A4", 60 "C3", 58
// "A#2", 12 "C−1".
function noteName(note) {
  const fromC0 = note - kNoteOfA4 + 9 + 4 * 12;
  const octave = Math.floor(fromC0 / 12);
  return kNoteNames[fromC0 - 12 * octave] + String(octave).replace('-', '−');
}

class PatternView {
  constructor(element, count) {
    this.count = count;
    this.notes = null;
    this.shownTick = null;
    this.position = element.querySelector('.position');
    const table = element.querySelector('table');
    const head = table.createTHead();
    const names = head.insertRow();
    names.appendChild(document.createElement('th')).textContent = 'row';
    for (let i = 0; i < count; ++i) {
      const th = names.appendChild(document.createElement('th'));
      th.scope = 'col';
      th.textContent = String(i);
    }
    this.patternRow = head.insertRow();
    this.patternRow.className = 'pattern-numbers';
    this.patternRow.appendChild(document.createElement('th')).textContent = 'pat';
    for (let i = 0; i < count; ++i) this.patternRow.insertCell();
    const body = table.createTBody();
    this.rows = [];
    for (let r = -kRowsAround; r <= kRowsAround; ++r) {
      const row = body.insertRow();
      if (r === 0) row.className = 'current';
      row.appendChild(document.createElement('th')).scope = 'row';
      for (let i = 0; i < count; ++i) row.insertCell();
      this.rows.push(row);
    }
  }

  // The song's notes, as the synthesizer describes them: the pattern list (instrument i,
  // position p at patternsPerTrack * i + p), the pattern table (pattern n, row r at
  // ticksPerPattern * n + r), and the tick's length in frames.
  follow(notes, totalFrames) {
    this.notes = notes;
    this.totalTicks = Math.ceil(totalFrames / notes.samplesPerTick);
    this.shownTick = null;
  }

  // The pattern instrument i plays at a tick's position, and the NoteCode of that tick.
  patternAt(instrument, tick) {
    const n = this.notes;
    return n.patternList[n.patternsPerTrack * instrument + Math.floor(tick / n.ticksPerPattern)];
  }
  codeAt(instrument, tick) {
    const n = this.notes;
    return n.patternTable[n.ticksPerPattern * this.patternAt(instrument, tick) + (tick % n.ticksPerPattern)];
  }

  // The rows around the tick that a frame of the tune lies in.
  show(frame) {
    if (this.notes === null) return;
    const n = this.notes;
    const tick = Math.min(Math.floor(frame / n.samplesPerTick), this.totalTicks - 1);
    if (tick === this.shownTick) return;
    this.shownTick = tick;
    const position = Math.floor(tick / n.ticksPerPattern);
    this.position.textContent = `Position ${position} of ${n.patternsPerTrack}, row ${tick % n.ticksPerPattern}`;
    for (let i = 0; i < this.count; ++i) this.patternRow.cells[i + 1].textContent = String(this.patternAt(i, tick));
    this.rows.forEach((row, k) => this.showRow(row, tick + k - kRowsAround));
  }

  showRow(row, tick) {
    const inTune = tick >= 0 && tick < this.totalTicks;
    const ticksPerPattern = this.notes.ticksPerPattern;
    row.cells[0].textContent = inTune ? String(tick % ticksPerPattern).padStart(2, '0') : '';
    row.classList.toggle('pattern-start', inTune && tick % ticksPerPattern === 0);
    for (let i = 0; i < this.count; ++i) {
      const cell = row.cells[i + 1];
      if (!inTune) {
        cell.textContent = '';
        cell.className = '';
        continue;
      }
      const code = this.codeAt(i, tick);
      const event = noteEvent(code);
      cell.textContent = event === 'on' ? noteName(code) : event === 'off' ? '===' : '·';
      // A release after a release (or before any note) changes nothing that is heard.
      const again = event === 'off' && this.releasedBefore(i, tick);
      cell.className = again ? 'off again' : event;
    }
  }

  // Whether the instrument's voice was released (or never started) before the tick.
  releasedBefore(instrument, tick) {
    for (let t = tick - 1; t >= 0; --t) {
      const event = noteEvent(this.codeAt(instrument, t));
      if (event !== 'hold') return event === 'off';
    }
    return true;
  }
}
