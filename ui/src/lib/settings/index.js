// The state of the settings page's sections.
export {
  ImageSection,
  PersonalSections,
  SearchSection,
  UsageSection,
  image_saves_settled,
  key_placeholder,
} from "./settings_sections.svelte.js";
