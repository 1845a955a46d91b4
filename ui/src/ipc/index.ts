export { invoke, listen, bridgeMode } from './bridge';
export { commands, shell } from './commands';
export type { ConfirmArg, CommandName, FileFilter } from './commands';
export { CommandFailure, errorOf, errorAsText, toFailure, NOT_BUILT_MESSAGE } from './failure';
export { SLOW_MS, slowCalls, useSlowCalls } from './loading';
export { isAvailable, useAvailable, probeAvailability, OFFERED } from './available';
export type * from './types';
