// Test transport: records calls, answers by command name, lets the test deliver events.
import type { Deliver, Transport } from './transport';

export class FakeTransport implements Transport {
  readonly kind = 'webkit' as const;
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  answers: Record<string, (args: Record<string, unknown>) => unknown> = {};
  deliver: Deliver = () => {};

  // `nextId`: the native id the first listener gets.
  constructor(private nextId = 1) {}

  async invoke(cmd: string, argsJson: string): Promise<unknown> {
    const args = JSON.parse(argsJson) as Record<string, unknown>;
    this.calls.push({ cmd, args });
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
