// Until the organs' library has bodies, the step's organism calls meet a small
// stand-in: advance adds the lived time to active_ms, and the projection shows a
// laying act while laying_due > laying_done and a feeding act while a feeding is
// pending. A library that already has its bodies is returned unchanged.
const PENDING_ADVANCE = ".can`advance(elapsed:numeric* fatigue:numeric* dice:numeric* resting:flag*)`(o => bad('BRINDLOW_UNIT_PENDING'))";
const PENDING_PROJECTION = ".can`projection[native]`(o => bad('BRINDLOW_UNIT_PENDING'))\n    ()";

export function organism_standin(text, refuse_from_ms = Infinity) {
  if (text.includes(PENDING_ADVANCE)) {
    const refuse = Number.isFinite(refuse_from_ms) ? `if (active_ms.get >= ${refuse_from_ms}) bad('BRINDLOW_TEST_ORGAN'); ` : '';
    text = text.replace(PENDING_ADVANCE, ".can`advance(elapsed:numeric* fatigue:numeric* dice:numeric* resting:flag*)`(o => { "
      + refuse + 'active_ms.set(active_ms.get + elapsed) })');
  }
  const last = text.lastIndexOf(PENDING_PROJECTION);
  if (last >= 0) {
    text = text.slice(0, last)
      + ".can`projection[native]`(o => ({ matter: 'liquid', digestion: {}, mouth: { opening: 0, phase: 'idle', phase_ms: 0, x: 0.3, y: 0 - 0.4 },\n"
      + "        gesture: laying_due.get > laying_done.get ? { active: true, kind: 'laying', strain: 0.5, amplitude: 0.04 }\n"
      + "          : (pending_feeding.yes ? { active: true, kind: 'feeding', strain: 1, amplitude: 0.05 } : { active: false, kind: '', strain: 0, amplitude: 0 }) }))\n"
      + '    ()' + text.slice(last + PENDING_PROJECTION.length);
  }
  return text;
}
