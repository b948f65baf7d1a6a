// What the model wrote, as the chat shows it: reasoning and tool-call markup removed, prose
// cut from artifacts, prose rendered and drawn in pieces, links followed, artifacts titled and
// previewed.
export { has_visible_content, split_segments, strip_reasoning_markup } from "./markup.js";
export {
  any_finished_artifact,
  artifact_title,
  finished_artifacts,
  holds_finished_artifact,
} from "./artifacts.js";
export {
  artifact_document,
  is_previewable,
  next_frame_height,
  reported_height,
} from "./artifact_frame.js";
export { ReplyRenderer } from "./reply.js";
export { draw_segment, draw_steps, drawing_settled, start_of_end } from "./drawing.js";
export { handle_link_click } from "./reply_links.js";
