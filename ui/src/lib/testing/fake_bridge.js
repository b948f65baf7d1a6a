// Stands in for the shell's bridge in tests: each command answers through its handler (a
// value, or a function of the arguments that may throw or reject to fail); a command
// without one fails as the dispatcher's unknown names do. Arguments are recorded as they
// would travel, as JSON.
export function fake_bridge(handlers) {
  const calls = [];
  return {
    calls,
    of: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    names: () => calls.map((c) => c.cmd),
    transformCallback: () => 1,
    unregisterCallback() {},
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (!(cmd in handlers)) {
        return Promise.reject(`Command ${cmd} not found`);
      }
      const handler = handlers[cmd];
      return Promise.resolve().then(() => (typeof handler === "function" ? handler(args) : handler));
    },
  };
}
