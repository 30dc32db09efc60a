// The web view's script: the live view of a running run (new lines arrive
// as server-sent events and are added as text, never as markup).
'use strict';

function followRun(table) {
  const state = document.getElementById('state');
  const outcome = document.getElementById('outcome');
  const run = table.dataset.run;
  const events = new EventSource('/events/' + run + '?after=' + table.dataset.after);
  events.addEventListener('line', e => {
    const l = JSON.parse(e.data);
    const tr = table.insertRow();
    tr.className = l.pipe;
    for (const v of [l.seq, l.time, l.pipe, l.text]) tr.insertCell().textContent = v;
    tr.cells[3].className = 'text';
    if (l.cut) {
      const a = document.createElement('a');
      a.className = 'cut';
      a.href = '/run/' + run + '/line/' + l.seq;
      a.textContent = ' (cut: the whole line)';
      tr.cells[3].append(a);
    }
    table.dataset.after = l.seq;
  });
  events.addEventListener('end', e => {
    const end = JSON.parse(e.data);
    state.textContent = end.ending;
    state.className = end.ending;
    outcome.textContent = end.outcome;
    outcome.className = end.failed ? 'failed' : '';
    events.close();
  });
}

document.addEventListener('DOMContentLoaded', () => {
  const lines = document.getElementById('lines');
  if (lines && lines.dataset.live === '1') followRun(lines);
});
