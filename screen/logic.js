// Texts of the banner, by language.
const words = {
  en: 'Screen sharing',
  es: 'Compartiendo pantalla',
};

export function bannerText(lang) {
  return words[lang] || words.en;
}
