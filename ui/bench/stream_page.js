// The chat view as the benchmark mounts it in a simulated document.
import { flushSync, mount, unmount } from "svelte";
import ChatView from "../src/views/ChatView.svelte";

export function mount_chat(target) {
  const view = mount(ChatView, { target, props: {} });
  flushSync();
  return view;
}

export { flushSync, unmount };
