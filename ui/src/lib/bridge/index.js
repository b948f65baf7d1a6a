// The page's one way to the back end: commands, channels, native dialogs and the opener.
export {
  Channel,
  confirm_dialog,
  invoke,
  message_dialog,
  open_dialog,
  open_url,
  save_dialog,
} from "./bridge.js";
