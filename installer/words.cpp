/*
 * Chooses the installer's texts for a Windows language ID (LANGID) and derives that ID from the
 * locale variables. userLanguage turns a locale into an ID; catalogWords picks the words for it,
 * and installerWords adds the two button texts. Full IDs are tried where regions differ and
 * primary languages otherwise, with English as the last resort. A translation is used only if the
 * manifest names the product in that language. layoutFlag and runningText work on the words
 * already chosen, so they follow any fallback to English.
 */
#include "installer/words.h"

#include <map>

#include "server/internal/base/utf8.h"

namespace tarvio::installer {
namespace {

// A shorter set for languages without their own desktop-shortcut and still-running texts;
// catalogWords fills those two in from kEnglish.
struct SixWords {
  const char *Install, *Uninstall, *Browse, *Open, *Done, *Working;
};
struct Pair {
  const char *Cancel, *Close;
};

// The entries are positional here and in the other eight-word sets, so their order must match the
// fields of Words. kEnglish is also what installerWords compares with to detect the fallback.
const Words kEnglish = {"Install", "Uninstall", "Choose folder…", "Create a desktop shortcut", "Open app",
                        "%s is running. Close it and continue?", "Completed.", "Please wait…"};

// Keyed by primary language.
const std::map<uint16_t, Words>& eightWords() {
  static const std::map<uint16_t, Words> table = {
      {4, {"安装", "卸载", "选择文件夹…", "创建桌面快捷方式", "打开应用", "%s 正在运行。是否关闭并继续？", "已完成。", "请稍候…"}},
      {7, {"Installieren", "Deinstallieren", "Ordner auswählen…", "Desktopverknüpfung erstellen", "App öffnen",
           "%s wird ausgeführt. Schließen und fortfahren?", "Abgeschlossen.", "Bitte warten…"}},
      {10, {"Instalar", "Desinstalar", "Elegir carpeta…", "Crear un acceso directo en el escritorio",
            "Abrir aplicación", "%s se está ejecutando. ¿Cerrarlo y continuar?", "Completado.", "Espere…"}},
      {12, {"Installer", "Désinstaller", "Choisir un dossier…", "Créer un raccourci sur le bureau",
            "Ouvrir l’application", "%s est en cours d’exécution. Le fermer et continuer ?", "Terminé.",
            "Veuillez patienter…"}},
      {16, {"Installa", "Disinstalla", "Scegli cartella…", "Crea un collegamento sul desktop", "Apri app",
            "%s è in esecuzione. Chiuderlo e continuare?", "Completato.", "Attendere…"}},
      {17, {"インストール", "アンインストール", "フォルダーを選択…", "デスクトップにショートカットを作成", "アプリを開く",
            "%s は実行中です。終了して続行しますか？", "完了しました。", "お待ちください…"}},
      {18, {"설치", "제거", "폴더 선택…", "바탕 화면 바로 가기 만들기", "앱 열기",
            "%s이(가) 실행 중입니다. 닫고 계속하시겠습니까?", "완료되었습니다.", "잠시 기다려 주세요…"}},
      {22, {"Instalar", "Desinstalar", "Escolher pasta…", "Criar um atalho no ambiente de trabalho",
            "Abrir aplicação", "%s está em execução. Fechar e continuar?", "Concluído.", "Aguarde…"}},
      {25, {"Установить", "Удалить", "Выбрать папку…", "Создать ярлык на рабочем столе", "Открыть приложение",
            "%s запущено. Закрыть и продолжить?", "Готово.", "Подождите…"}},
  };
  return table;
}

const Words kTraditionalChinese = {"安裝", "解除安裝", "選擇資料夾…", "建立桌面捷徑", "開啟應用程式",
                                   "%s 正在執行。是否關閉並繼續？", "已完成。", "請稍候…"};
const Words kBrazilianPortuguese = {"Instalar", "Desinstalar", "Escolher pasta…", "Criar atalho na área de trabalho",
                                    "Abrir aplicativo", "%s está em execução. Fechar e continuar?", "Concluído.",
                                    "Aguarde…"};

// Keyed by LANGID (a primary language alone for most).
const std::map<uint16_t, SixWords>& sixWords() {
  // The four hexadecimal keys share their low ten bits with 26: 0x281A & 0x3FF is 0x1A. They need
  // full IDs because 26 alone gives the Croatian texts, and lookup finds them before it falls back
  // to 26.
  static const std::map<uint16_t, SixWords> table = {
      {1, {"تثبيت", "إلغاء التثبيت", "اختيار مجلد…", "فتح التطبيق", "اكتمل.", "يرجى الانتظار…"}},
      {2, {"Инсталиране", "Деинсталиране", "Избор на папка…", "Отваряне на приложението", "Готово.", "Моля, изчакайте…"}},
      {3, {"Instal·la", "Desinstal·la", "Tria una carpeta…", "Obre l’aplicació", "Completat.", "Espereu…"}},
      {5, {"Nainstalovat", "Odinstalovat", "Vybrat složku…", "Otevřít aplikaci", "Dokončeno.", "Čekejte prosím…"}},
      {6, {"Installér", "Afinstaller", "Vælg mappe…", "Åbn app", "Fuldført.", "Vent venligst…"}},
      {8, {"Εγκατάσταση", "Κατάργηση εγκατάστασης", "Επιλογή φακέλου…", "Άνοιγμα εφαρμογής", "Ολοκληρώθηκε.",
           "Περιμένετε…"}},
      {41, {"نصب", "حذف نصب", "انتخاب پوشه…", "باز کردن برنامه", "انجام شد.", "لطفاً صبر کنید…"}},
      {11, {"Asenna", "Poista asennus", "Valitse kansio…", "Avaa sovellus", "Valmis.", "Odota…"}},
      {13, {"התקנה", "הסרת התקנה", "בחירת תיקייה…", "פתיחת היישום", "הושלם.", "נא להמתין…"}},
      {26, {"Instaliraj", "Deinstaliraj", "Odaberi mapu…", "Otvori aplikaciju", "Dovršeno.", "Pričekajte…"}},
      {14, {"Telepítés", "Eltávolítás", "Mappa kiválasztása…", "Alkalmazás megnyitása", "Kész.", "Kérjük, várjon…"}},
      {33, {"Instal", "Copot", "Pilih folder…", "Buka aplikasi", "Selesai.", "Harap tunggu…"}},
      {39, {"Įdiegti", "Pašalinti", "Pasirinkti aplanką…", "Atidaryti programą", "Baigta.", "Palaukite…"}},
      {19, {"Installeren", "Verwijderen", "Map kiezen…", "App openen", "Voltooid.", "Even geduld…"}},
      {20, {"Installer", "Avinstaller", "Velg mappe…", "Åpne appen", "Fullført.", "Vent litt…"}},
      {21, {"Zainstaluj", "Odinstaluj", "Wybierz folder…", "Otwórz aplikację", "Ukończono.", "Proszę czekać…"}},
      {24, {"Instalează", "Dezinstalează", "Alege folderul…", "Deschide aplicația", "Finalizat.", "Așteptați…"}},
      {27, {"Nainštalovať", "Odinštalovať", "Vybrať priečinok…", "Otvoriť aplikáciu", "Dokončené.", "Čakajte…"}},
      {36, {"Namesti", "Odstrani", "Izberi mapo…", "Odpri aplikacijo", "Končano.", "Počakajte…"}},
      {0x281A, {"Инсталирај", "Деинсталирај", "Изабери фасциклу…", "Отвори апликацију", "Завршено.", "Сачекајте…"}},
      {0x0C1A, {"Инсталирај", "Деинсталирај", "Изабери фасциклу…", "Отвори апликацију", "Завршено.", "Сачекајте…"}},
      {0x241A, {"Instaliraj", "Deinstaliraj", "Izaberi fasciklu…", "Otvori aplikaciju", "Završeno.", "Sačekajte…"}},
      {0x081A, {"Instaliraj", "Deinstaliraj", "Izaberi fasciklu…", "Otvori aplikaciju", "Završeno.", "Sačekajte…"}},
      {29, {"Installera", "Avinstallera", "Välj mapp…", "Öppna appen", "Klart.", "Vänta…"}},
      {30, {"ติดตั้ง", "ถอนการติดตั้ง", "เลือกโฟลเดอร์…", "เปิดแอป", "เสร็จสมบูรณ์", "โปรดรอสักครู่…"}},
      {31, {"Yükle", "Kaldır", "Klasör seç…", "Uygulamayı aç", "Tamamlandı.", "Lütfen bekleyin…"}},
      {34, {"Встановити", "Видалити", "Вибрати папку…", "Відкрити застосунок", "Готово.", "Зачекайте…"}},
      {42, {"Cài đặt", "Gỡ cài đặt", "Chọn thư mục…", "Mở ứng dụng", "Đã hoàn tất.", "Vui lòng đợi…"}},
  };
  return table;
}

// Keyed by LANGID.
const std::map<uint16_t, Pair>& pairs() {
  // The last three keys differ from 4 only in region, and keep the traditional 關閉 apart from the
  // simplified 关闭. Brazilian Portuguese has no entry and shares that of 22.
  static const std::map<uint16_t, Pair> table = {
      {1, {"إلغاء", "إغلاق"}},          {2, {"Отказ", "Затваряне"}},      {3, {"Cancel·la", "Tanca"}},
      {4, {"取消", "关闭"}},            {5, {"Zrušit", "Zavřít"}},        {6, {"Annuller", "Luk"}},
      {7, {"Abbrechen", "Schließen"}},  {8, {"Άκυρο", "Κλείσιμο"}},       {10, {"Cancelar", "Cerrar"}},
      {11, {"Peruuta", "Sulje"}},       {12, {"Annuler", "Fermer"}},      {13, {"ביטול", "סגירה"}},
      {14, {"Mégse", "Bezárás"}},       {16, {"Annulla", "Chiudi"}},      {17, {"キャンセル", "閉じる"}},
      {18, {"취소", "닫기"}},           {19, {"Annuleren", "Sluiten"}},   {20, {"Avbryt", "Lukk"}},
      {21, {"Anuluj", "Zamknij"}},      {22, {"Cancelar", "Fechar"}},     {24, {"Anulează", "Închide"}},
      {25, {"Отмена", "Закрыть"}},      {26, {"Odustani", "Zatvori"}},    {27, {"Zrušiť", "Zavrieť"}},
      {29, {"Avbryt", "Stäng"}},        {30, {"ยกเลิก", "ปิด"}},           {31, {"İptal", "Kapat"}},
      {33, {"Batal", "Tutup"}},         {34, {"Скасувати", "Закрити"}},   {36, {"Prekliči", "Zapri"}},
      {39, {"Atšaukti", "Uždaryti"}},   {41, {"لغو", "بستن"}},            {42, {"Hủy", "Đóng"}},
      {0x281A, {"Откажи", "Затвори"}},  {0x0C1A, {"Откажи", "Затвори"}},  {0x241A, {"Otkaži", "Zatvori"}},
      {0x081A, {"Otkaži", "Zatvori"}},  {0x0404, {"取消", "關閉"}},       {0x0C04, {"取消", "關閉"}},
      {0x1404, {"取消", "關閉"}},
  };
  return table;
}

// Tries the full ID, then the primary language; null when the table has neither. In pairs, 0x0C07
// is no key, so the entry for 7 is returned. The pointer leads into the table itself, which must
// therefore outlive it.
template <class Table>
const typename Table::mapped_type* lookup(const Table& table, uint16_t language) {
  auto found = table.find(language);
  if (found == table.end()) found = table.find(primaryLanguage(language));
  return found == table.end() ? nullptr : &found->second;
}

// Any region of a language counts: a name for 0x0407 also admits 0x0C07, as both have primary
// language 7.
bool namesLanguage(uint16_t language, const Manifest& manifest) {
  for (const auto& name : manifest.Names) {
    if (name.Language == language || primaryLanguage(name.Language) == primaryLanguage(language)) return true;
  }
  return false;
}

}  // namespace

// A LANGID keeps the language in its low ten bits and the region above them: 0x0416 gives 0x16, or
// 22.
uint16_t primaryLanguage(uint16_t language) { return language & 0x3FF; }
const Words& englishWords() { return kEnglish; }

Words catalogWords(uint16_t language, const Manifest& manifest) {
  if (!namesLanguage(language, manifest)) return kEnglish;
  // These IDs must be settled before the lookups below, which would reduce them to primary
  // languages 4 and 22 and give the simplified or European texts.
  if (language == 0x0404 || language == 0x0C04 || language == 0x1404) return kTraditionalChinese;
  if (language == 0x0416) return kBrazilianPortuguese;
  if (const auto* six = lookup(sixWords(), language)) {
    return {six->Install, six->Uninstall, six->Browse, kEnglish.Desktop, six->Open,
            kEnglish.Running, six->Done, six->Working};
  }
  auto eight = eightWords().find(primaryLanguage(language));
  return eight == eightWords().end() ? kEnglish : eight->second;
}

DialogWords installerWords(uint16_t language, const Manifest& manifest) {
  DialogWords words;
  static_cast<Words&>(words) = catalogWords(language, manifest);
  words.Cancel = "Cancel";
  words.Close = "Close";
  // Cancel and Close change only along with the other words. Without this, a manifest with no
  // German name would show Abbrechen beside an English Install, since pairs has an entry for 7
  // regardless.
  if (static_cast<const Words&>(words) != kEnglish) {
    if (const auto* pair = lookup(pairs(), language)) {
      words.Cancel = pair->Cancel;
      words.Close = pair->Close;
    }
  }
  return words;
}

// The script of the Install text decides the direction, and the range takes in Hebrew and Arabic
// letters. The Arabic text starts with U+062A and gives kRtlLayout, while the English one starts
// with U+0049 and gives 0.
uint32_t layoutFlag(const Words& words) {
  char32_t first = base::DecodeRune(words.Install).rune;
  return first >= 0x0590 && first <= 0x08FF ? kRtlLayout : 0;
}

// Two passes, so an exact match wins over an earlier entry of the same language. With names for
// 0x0416 and then 0x0816, language 0x0816 gets the second, where a single pass would stop at the
// first.
std::string displayName(uint16_t language, const Manifest& manifest) {
  for (const auto& name : manifest.Names) {
    if (name.Language == language) return name.Text;
  }
  for (const auto& name : manifest.Names) {
    if (primaryLanguage(name.Language) == primaryLanguage(language)) return name.Text;
  }
  return manifest.Name;
}

// The name is put in by replacing text, not by formatting, so percent signs in it stay as they
// are. Only the first %s is replaced, and a text without one is returned unchanged.
std::string runningText(const Words& words, std::string_view name) {
  std::string text = words.Running;
  if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, name);
  return text;
}

uint16_t userLanguage(const base::EnvLookup& env) {
  std::string locale;
  // The usual POSIX precedence; a variable set to the empty string counts as unset.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = base::EnvValue(env, name);
    if (!locale.empty()) break;
  }
  // Read before the next line cuts the modifier off.
  bool latin = locale.find("@latin") != std::string::npos;
  // de_DE.UTF-8 becomes de_DE; with neither mark present, npos keeps the whole string.
  locale = locale.substr(0, locale.find_first_of(".@"));
  std::string lang = locale.substr(0, locale.find('_'));
  // Locales whose ID is given outright; others of a listed language get its default region below.
  // fr_CA is 0x0C0C, while fr_BE ends up as 0x040C.
  static const std::map<std::string, uint16_t> full = {
      {"zh_CN", 0x0804}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04}, {"zh_SG", 0x1004}, {"zh_MO", 0x1404},
      {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"en_GB", 0x0809}, {"es_ES", 0x0C0A}, {"es_MX", 0x080A},
      {"fr_CA", 0x0C0C}, {"de_AT", 0x0C07}, {"de_CH", 0x0807}, {"sr_RS", 0x281A}, {"sr_ME", 0x301A},
  };
  static const std::map<std::string, uint16_t> primary = {
      {"ar", 1},  {"bg", 2},  {"ca", 3},  {"zh", 4},  {"cs", 5},  {"da", 6},  {"de", 7},  {"el", 8},
      {"en", 9},  {"es", 10}, {"fi", 11}, {"fr", 12}, {"he", 13}, {"hu", 14}, {"it", 16}, {"ja", 17},
      {"ko", 18}, {"nl", 19}, {"nb", 20}, {"no", 20}, {"nn", 20}, {"pl", 21}, {"pt", 22}, {"ro", 24},
      {"ru", 25}, {"hr", 26}, {"sr", 26}, {"sk", 27}, {"sv", 29}, {"th", 30}, {"tr", 31}, {"id", 33},
      {"uk", 34}, {"sl", 36}, {"lt", 39}, {"fa", 41}, {"vi", 42},
  };
  // Decided by script and not by region, so sr_RS@latin gives 0x241A and sr_RS gives 0x281A.
  if (lang == "sr") return latin ? 0x241A : 0x281A;
  if (auto found = full.find(locale); found != full.end()) return found->second;
  auto found = primary.find(lang);
  // Covers C, POSIX and an unset locale as well as unlisted languages.
  if (found == primary.end()) return 0x0409;
  return uint16_t((1 << 10) | found->second);  // the language's default region
}

}  // namespace tarvio::installer
