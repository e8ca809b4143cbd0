import { bannerText } from './logic.js';

const lang = new URLSearchParams(location.search).get('lang') || document.documentElement.lang;
document.getElementById('state').textContent = bannerText(lang);
