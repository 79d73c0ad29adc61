// Refusals are Errors whose __message is the code the page shows.
export class Refusal extends Error {
  readonly __message: string;
  constructor(code: string) {
    super(code);
    this.__message = code;
    this.name = 'Refusal';
  }
}

export function refuse(code: string): never {
  throw new Refusal(code);
}

export function message_of(error: unknown): string {
  if (error && typeof error === 'object') {
    const m = (error as { __message?: unknown }).__message;
    if (typeof m === 'string') return m;
    const n = (error as { message?: unknown }).message;
    if (typeof n === 'string') return n;
  }
  return String(error);
}
