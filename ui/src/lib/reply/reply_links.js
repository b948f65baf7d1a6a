// Links inside a rendered reply: the window itself never follows one, whichever button
// clicked it; web addresses open in the user's browser, anything else does nothing.
import { open_url } from "../bridge/index.js";

const MIDDLE_BUTTON = 1;

export function handle_link_click(event, open = open_url) {
  // A right click opens the context menu; a middle click counts as a click.
  if (event.type === "auxclick" && event.button !== MIDDLE_BUTTON) {
    return;
  }
  const link = event.target?.closest?.("a[href]");
  if (!link) {
    return;
  }
  event.preventDefault();
  const href = link.getAttribute("href") ?? "";
  if (/^https?:\/\//i.test(href)) {
    open(href).catch((error) => console.error("Could not open URL:", error));
  }
}
