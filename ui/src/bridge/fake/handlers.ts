// The fake's commands answer what the page is promised: each handler takes the command's
// arguments and gives its answer as commands.ts types them (the core's records, or the page's
// own where the core's answer is checked to fit them), so a fake answer that drifts from them
// fails the type check.
import type { ArgsOf, CommandName, ResultOf } from '../commands';

export type FakeHandlers = {
  [C in CommandName]?: (args: ArgsOf<C>) => ResultOf<C> | Promise<ResultOf<C>>;
};
