// The state of the settings page's sections.
export {
  ImageSection,
  PersonalSections,
  SearchSection,
  UsageSection,
  key_placeholder,
} from "./settings_sections.svelte.js";
