// Test transport: records calls, answers by command name, lets the test deliver events.
import type { CallArgs, Deliver, Transport } from './transport';

export class FakeTransport implements Transport {
  readonly kind = 'webkit' as const;
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  // The byte buffers each call sent in binary, by command.
  sentBytes: { cmd: string; parts: Uint8Array[] }[] = [];
  answers: Record<string, (args: Record<string, unknown>) => unknown> = {};
  deliver: Deliver = () => {};

  // `nextId`: the native id the first listener gets.
  constructor(private nextId = 1) {}

  // Byte buffers are recorded as arrays of numbers.
  async invoke(cmd: string, argsIn: string | CallArgs): Promise<unknown> {
    const args = JSON.parse(typeof argsIn === 'string' ? argsIn : argsIn.plainJson()) as Record<string, unknown>;
    this.calls.push({ cmd, args });
    if (typeof argsIn !== 'string') this.sentBytes.push({ cmd, parts: argsIn.parts });
    if (cmd === 'plugin:event|listen') return this.nextId++;
    const answer = this.answers[cmd];
    return answer ? answer(args) : null;
  }
  async connectEvents(deliver: Deliver): Promise<void> {
    this.deliver = deliver;
  }
  callsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}
