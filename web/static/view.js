// The web view's script: times in UTC or the browser's zone, as the user
// picks; the live view of a running run (new lines arrive as server-sent
// events and are added as text, never as markup; when the run ends, its
// outcome is read from the JSON API).
'use strict';

const zoneKey = 'morvix-zone';

function pad(n) { return String(n).padStart(2, '0'); }

// "2024-05-01 14:00:00 +02:00" in the browser's zone.
function localTime(iso) {
  const d = new Date(iso);
  if (isNaN(d)) return iso;
  const off = -d.getTimezoneOffset();
  const sign = off < 0 ? '-' : '+';
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + pad(d.getHours()) + ':' +
         pad(d.getMinutes()) + ':' + pad(d.getSeconds()) + ' ' + sign + pad(Math.floor(Math.abs(off) / 60)) + ':' +
         pad(Math.abs(off) % 60);
}

function local() { return localStorage.getItem(zoneKey) === 'local'; }

function showTime(el) { el.textContent = local() ? localTime(el.dateTime) : el.dateTime; }

function showTimes() {
  for (const el of document.querySelectorAll('time[datetime]')) showTime(el);
  const button = document.getElementById('zone');
  button.textContent = local() ? 'times in your zone (show UTC)' : 'times in UTC (show your zone)';
  button.dataset.zone = local() ? 'local' : 'utc';
}

function timeCell(cell, iso) {
  const t = document.createElement('time');
  t.dateTime = iso;
  showTime(t);
  cell.append(t);
}

// States as a reader says them; the API keeps the stored names.
const words = {answered: 'finished', detached: 'waiting for its client'};

function word(state) { return words[state] || state; }

function showOutcome(run) {
  const outcome = document.getElementById('outcome');
  outcome.textContent = word(run.outcome);
  outcome.className = ['ok', 'answered', 'running'].includes(run.outcome) ? '' : 'failed';
}

function followRun(table) {
  const state = document.getElementById('state');
  const run = table.dataset.run;
  const events = new EventSource('/events/' + run + '?after=' + table.dataset.after);
  events.addEventListener('line', e => {
    const l = JSON.parse(e.data);
    const tr = table.insertRow();
    tr.className = l.pipe;
    tr.insertCell().textContent = l.seq;
    timeCell(tr.insertCell(), l.time);
    tr.insertCell().textContent = l.pipe;
    const text = tr.insertCell();
    text.className = 'text';
    text.textContent = l.text;
    if (l.cut) {
      const a = document.createElement('a');
      a.className = 'cut';
      a.href = '/run/' + run + '/line/' + l.seq;
      a.textContent = ' (cut: the whole line)';
      text.append(a);
    }
    table.dataset.after = l.seq;
  });
  events.addEventListener('end', e => {
    const end = JSON.parse(e.data);
    state.textContent = word(end.ending);
    state.className = end.ending;
    showOutcome(end);
    events.close();
    // A client tells how its command ended just after its stream ends.
    setTimeout(() => fetch('/api/runs/' + run).then(r => r.json()).then(showOutcome).catch(() => {}), 1500);
  });
}

document.addEventListener('DOMContentLoaded', () => {
  const button = document.getElementById('zone');
  button.hidden = false;
  button.addEventListener('click', () => {
    localStorage.setItem(zoneKey, local() ? 'utc' : 'local');
    showTimes();
  });
  showTimes();
  const lines = document.getElementById('lines');
  if (lines && lines.dataset.live === '1') followRun(lines);
});
