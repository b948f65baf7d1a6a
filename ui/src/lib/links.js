// Outside pages the settings and guide pages open in the user's browser.
export const PAGE_LINKS = {
  scaleway_privacy: "https://www.scaleway.com/en/docs/generative-apis/reference-content/data-privacy/",
  linkup_privacy: "https://docs.linkup.so/pages/security-and-privacy/faq",
  linkup: "https://app.linkup.so/",
  searxng: "https://docs.searxng.org/",
  docker: "https://docs.docker.com/engine/install/",
  searxng_starter: "https://github.com/tervok/quenbrix/tree/main/deploy/searxng-local",
  qwant_privacy: "https://about.qwant.com/legal/confidentialite/",
  staan: "https://staan.ai/",
  staan_docs: "https://docs.staan.ai/",
  ovh_endpoints: "https://www.ovhcloud.com/en/public-cloud/ai-endpoints/",
  ovh_privacy: "https://www.ovhcloud.com/en/terms-and-conditions/privacy-policy/",
  bfl_privacy: "https://bfl.ai/legal/privacy-policy",
  bfl: "https://bfl.ai/",
  bfl_dashboard: "https://dashboard.bfl.ai/",
};
