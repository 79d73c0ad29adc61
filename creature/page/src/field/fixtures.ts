// Fixture forms for the field's tests and the browser harness, standing in
// for the mind's form until its units speak it.
import { edge_pairs } from '../being';

export interface FixtureOptions {
  n?: number;
  radius?: number;
  look?: Record<string, unknown> | null;
  hue?: number;
  opacity?: number;
  mouth?: number;
  units?: string[];
}

export function fixture_form(o: FixtureOptions = {}): Record<string, unknown> {
  const units = o.units ?? Array.from({ length: o.n ?? 6 }, (_, i) => 'u' + i);
  const n = units.length;
  const pairs = edge_pairs(n);
  const radius = o.radius ?? 0.22;
  const nodes = units.map((_, i) => {
    const a = (2 * Math.PI * i) / n - Math.PI / 2;
    return { x: radius * Math.cos(a), y: radius * Math.sin(a), vx: 0, vy: 0 };
  });
  const per = (f: (a: number, b: number, i: number) => number) => pairs.map(([a, b], i) => f(a, b, i));
  const form: Record<string, unknown> = {
    units,
    nodes,
    drive: units.flatMap(() => [0, 0]),
    rest: per((a, b) => Math.hypot(nodes[a].x - nodes[b].x, nodes[a].y - nodes[b].y)),
    stiffness: per(() => 0.6),
    bounded: false,
    flow: per((_a, _b, i) => 0.05 + 0.02 * (i % 3)),
    bend: per((_a, _b, i) => (i % 2 ? 0.03 : -0.02)),
    spread: per(() => 0.012),
    activity: per((_a, _b, i) => 0.3 + 0.1 * (i % 4)),
    pulse: per(() => 0),
    hue: per((a) => (o.hue ?? 200) + 25 * a),
    lightness: per(() => 62),
    opacity: per(() => o.opacity ?? 0.8),
    accent: per((_a, _b, i) => (i % 5 === 0 ? 0.2 : 0)),
  };
  if (o.look !== null) form.look = o.look ?? undefined;
  if (o.mouth !== undefined) form.organism = { mouth: { opening: o.mouth, x: 0, y: -1 } };
  return form;
}
