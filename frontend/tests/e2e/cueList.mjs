// The cue list as the application's page shows it.

/**
 * Source and translation texts of the listed cues, as shown (a field's value while it
 * is edited). The text a row holds, not innerText: the texts of a row out of sight are
 * not laid out, and innerText gives nothing for them.
 */
export function listedCues(app) {
  return app.script(`
    return [...document.querySelectorAll("[aria-label=Cues] [role=listitem]")].map((r) =>
      [...r.querySelectorAll("[aria-label='Cue text'], [aria-label='Translation text']")].map((e) => e.value ?? e.textContent));`);
}
