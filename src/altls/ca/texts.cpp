#include "altls/ca/texts.h"

#include <algorithm>
#include <array>

#include "altls/ca/zones.h"
#include "base/text.h"

namespace tavik::altls::ca {
namespace texts_detail {

constexpr std::array<std::string_view, 6> kLangs = {"cs", "de", "en", "es", "pl", "ru"};

// One key and its text per language, in the order of kLangs; an empty text
// falls back to English.
struct Entry {
  std::string_view key;
  std::array<std::string_view, 6> text;
};

// clang-format off
constexpr Entry kCatalogue[] = {
  {"consent_1", {
    "Aby weby zarn měly běžný zámek, aplikace vytvoří na tomto zařízení malou certifikační autoritu a požádá o její přidání do vašeho úložiště důvěryhodných certifikátů.",
    "Damit zarn-Seiten ein gewöhnliches Schloss bekommen, erstellt die App auf diesem Gerät eine kleine Zertifizierungsstelle und bittet darum, sie Ihrem Zertifikatsspeicher hinzuzufügen.",
    "To give zarn sites an ordinary padlock, the app creates a small certificate authority on this device and asks to add it to your trust store.",
    "Para que los sitios zarn tengan un candado normal, la aplicación crea una pequeña autoridad de certificación en este dispositivo y pide añadirla a su almacén de confianza.",
    "Aby strony zarn miały zwykłą kłódkę, aplikacja tworzy na tym urządzeniu mały urząd certyfikacji i prosi o dodanie go do magazynu zaufanych certyfikatów.",
    "Чтобы у сайтов zarn был обычный замок, приложение создаёт на этом устройстве небольшой удостоверяющий центр и просит добавить его в хранилище доверенных сертификатов."}},
  {"consent_2", {
    "Vzniká na vašem zařízení a nikdy ho neopustí. My ji nemáme; nikde neexistuje žádná hlavní kopie.",
    "Sie wird auf Ihrem Gerät erzeugt und verlässt es nie. Wir haben sie nicht; es gibt nirgends eine Hauptkopie.",
    "It is generated on your device and never leaves it. We do not have it; there is no master copy anywhere.",
    "Se genera en su dispositivo y nunca sale de él. Nosotros no la tenemos; no existe ninguna copia maestra en ningún sitio.",
    "Powstaje na Twoim urządzeniu i nigdy go nie opuszcza. My go nie mamy; nigdzie nie ma kopii głównej.",
    "Он создаётся на вашем устройстве и никогда его не покидает. У нас его нет; главной копии не существует нигде."}},
  {"consent_limit_head", {
    "Je omezena na jména zarn. Certifikát obsahuje vestavěný seznam skupin jmen, za které smí ručit",
    "Sie ist auf zarn-Namen beschränkt. Das Zertifikat enthält eine eingebaute Liste der Namensgruppen, für die es bürgen darf",
    "It is restricted to zarn names. The certificate carries a built-in list of the name groups it may vouch for",
    "Está limitada a nombres zarn. El certificado lleva una lista integrada de los grupos de nombres que puede avalar",
    "Jest ograniczony do nazw zarn. Certyfikat zawiera wbudowaną listę grup nazw, za które może poręczyć",
    "Он ограничен именами zarn. Сертификат содержит встроенный список групп имён, за которые он может ручаться"}},
  {"consent_limit_tail", {
    " a váš prohlížeč toto omezení vynucuje. Nelze ji použít pro vaši banku, váš e-mail ani žádný jiný web.",
    " und Ihr Browser setzt diese Grenze durch. Sie kann nicht für Ihre Bank, Ihre E-Mail oder irgendeine andere Seite verwendet werden.",
    " and your browser enforces that limit. It cannot be used for your bank, your email, or any other site.",
    " y su navegador hace cumplir ese límite. No puede usarse para su banco, su correo electrónico ni ningún otro sitio.",
    " a Twoja przeglądarka egzekwuje to ograniczenie. Nie można go użyć dla Twojego banku, Twojej poczty ani żadnej innej strony.",
    " и ваш браузер соблюдает это ограничение. Его нельзя использовать для вашего банка, вашей почты или любого другого сайта."}},
  {"consent_4", {
    "Každé zařízení dostane vlastní. Ta vaše není stejná jako kohokoli jiného, takže nikde neexistuje jediný klíč, jehož krádež by postihla další lidi.",
    "Jedes Gerät bekommt seine eigene. Ihre ist nicht dieselbe wie die von jemand anderem, es gibt also nirgends einen einzigen Schlüssel, dessen Diebstahl andere Menschen beträfe.",
    "Every device gets its own. Yours is not the same as anyone else's, so there is no single key anywhere whose theft would affect other people.",
    "Cada dispositivo tiene la suya. La suya no es la misma que la de nadie más, así que no existe en ningún sitio una única clave cuyo robo afectaría a otras personas.",
    "Każde urządzenie dostaje własny. Twój nie jest taki sam jak czyjkolwiek inny, więc nigdzie nie ma jednego klucza, którego kradzież dotknęłaby innych ludzi.",
    "Каждое устройство получает свой. Ваш не совпадает ни с чьим другим, поэтому нигде нет единого ключа, кража которого затронула бы других людей."}},
  {"decline", {
    "Pokud nechcete: weby zarn stále fungují a stále se ověřují proti blockchainu — místo toho dostanete u každého webu varování prohlížeče o certifikátu. Nic není ověřeno méně; je to jen méně pohodlné. Jedna věc, kterou je dobré vědět, pokud varování odkliknete: prohlížeč si to zapamatuje a bude web dál zobrazovat jako nezabezpečený, dokud prohlížeč úplně neukončíte — nestačí jen zavřít okno.",
    "Wenn Sie lieber darauf verzichten: zarn-Seiten funktionieren weiterhin und werden weiterhin gegen die Blockchain geprüft — Sie bekommen stattdessen pro Seite die Zertifikatswarnung Ihres Browsers. Nichts ist weniger geprüft; es ist nur weniger bequem. Eines sollten Sie wissen, wenn Sie diese Warnung wegklicken: Der Browser merkt sich das und zeigt die Seite weiter als nicht sicher an, bis Sie den Browser vollständig beenden — nicht nur das Fenster schließen.",
    "If you would rather not: zarn sites still work and are still checked against the blockchain — you get your browser's certificate warning per site instead. Nothing is less verified; it is only less comfortable. One thing to know if you click through that warning: the browser remembers it, and keeps showing the site as not secure until you quit the browser completely — not just close the window.",
    "Si prefiere no hacerlo: los sitios zarn siguen funcionando y se siguen comprobando contra la cadena de bloques — en su lugar verá el aviso de certificado de su navegador en cada sitio. Nada queda menos verificado; solo es menos cómodo. Algo que conviene saber si acepta ese aviso: el navegador lo recuerda y sigue mostrando el sitio como no seguro hasta que cierre el navegador por completo — no basta con cerrar la ventana.",
    "Jeśli wolisz nie: strony zarn nadal działają i nadal są sprawdzane względem blockchaina — zamiast tego dostajesz ostrzeżenie przeglądarki o certyfikacie dla każdej strony. Nic nie jest mniej zweryfikowane; jest tylko mniej wygodnie. Jedna rzecz, o której warto wiedzieć, jeśli klikniesz dalej mimo ostrzeżenia: przeglądarka to zapamiętuje i dalej pokazuje stronę jako niezabezpieczoną, dopóki całkowicie nie zamkniesz przeglądarki — samo zamknięcie okna nie wystarczy.",
    "Если вы не хотите: сайты zarn по-прежнему работают и по-прежнему проверяются по блокчейну — вместо этого вы получаете предупреждение браузера о сертификате для каждого сайта. Ничто не проверяется меньше; просто это менее удобно. Одно, что стоит знать, если вы пропустите это предупреждение: браузер запоминает это и продолжает показывать сайт как незащищённый, пока вы полностью не закроете браузер — а не только окно."}},
  {"removal", {
    "Odebrání certifikátu je samostatná, vždy dostupná akce a nikdy nežádá o potvrzení tak jako instalace: něco odebírá.",
    "Das Entfernen des Zertifikats ist eine eigene, jederzeit verfügbare Aktion, und sie fragt nie nach einer Bestätigung, wie es die Installation tat: Sie nimmt etwas weg.",
    "Removing the certificate is a separate, always-available action, and it never asks for confirmation the way installing did: it takes something away.",
    "Quitar el certificado es una acción aparte, siempre disponible, y nunca pide confirmación como lo hizo la instalación: quita algo.",
    "Usunięcie certyfikatu to osobna, zawsze dostępna czynność i nigdy nie prosi o potwierdzenie tak jak instalacja: ona coś zabiera.",
    "Удаление сертификата — отдельное, всегда доступное действие, и оно никогда не просит подтверждения, как это делала установка: оно что-то убирает."}},
  {"chain_privacy", {
    "tito poskytovatelé se dozvědí, která jména zarn vyhledáváte. Požadavek jde tunelem a dorazí k nim z uzlu, ne od vás, takže ho nikdo ve vaší zemi nevidí — ale uzel už nese veškerý váš provoz, kdežto poskytovatel ne. Výměnou za menší důvěru v uzel tak prozradíte víc firmě, se kterou jste neměli nic společného.",
    "diese Anbieter erfahren, welche zarn-Namen Sie nachschlagen. Die Anfrage läuft durch den Tunnel und erreicht sie vom Knoten aus, nicht von Ihnen, daher sieht sie in Ihrem Land niemand — aber der Knoten trägt ohnehin Ihren gesamten Verkehr, ein Anbieter dagegen nicht. Das tauscht weniger Vertrauen in den Knoten gegen mehr Preisgabe an eine Firma, mit der Sie nie zu tun hatten.",
    "those providers learn which zarn names you look up. The request rides the tunnel and reaches them from the node, not from you, so nobody in your country sees it — but the node already carries all your traffic, while a provider did not. This trades less trust in the node for more disclosure to a company you had no dealings with.",
    "esos proveedores saben qué nombres zarn consulta. La petición viaja por el túnel y les llega desde el nodo, no desde usted, así que nadie en su país la ve — pero el nodo ya transporta todo su tráfico, mientras que un proveedor no. Se cambia menos confianza en el nodo por más revelación a una empresa con la que no tenía ninguna relación.",
    "ci dostawcy dowiadują się, jakie nazwy zarn sprawdzasz. Zapytanie jedzie tunelem i dociera do nich z węzła, nie od Ciebie, więc nikt w Twoim kraju go nie widzi — ale węzeł i tak przenosi cały Twój ruch, a dostawca nie. To wymiana mniejszego zaufania do węzła na większe ujawnienie firmie, z którą nie miałeś nic wspólnego.",
    "эти провайдеры узнают, какие имена zarn вы ищете. Запрос идёт через туннель и приходит к ним от узла, а не от вас, поэтому никто в вашей стране его не видит — но узел и так несёт весь ваш трафик, а провайдер — нет. Так меньшее доверие к узлу обменивается на большее раскрытие компании, с которой вы никогда не имели дела."}},
  {"chain_single_endpoint", {
    "čtení otisků z blockchainu přes JEDINÝ koncový bod RPC — bez křížové kontroly. Tento poskytovatel sám nemůže podvrhnout web (adresa stále přichází z uzlu), ale může vám web odepřít a je jedinou stranou, které je třeba věřit. Nastavte druhý, nezávislý koncový bod, abyste získali kontrolu shody.",
    "Pins werden über EINEN RPC-Endpunkt aus der Blockchain gelesen — ohne Gegenprüfung. Dieser Anbieter allein kann keine Seite vortäuschen (die Adresse kommt weiterhin vom Knoten), aber er kann Ihnen eine verweigern, und er ist eine einzelne Partei, der Sie vertrauen müssen. Richten Sie einen zweiten, unabhängigen Endpunkt ein, um die Übereinstimmungsprüfung zu erhalten.",
    "reading pins from the chain via ONE RPC endpoint — no cross-check. That provider alone cannot impersonate a site (the address still comes from the node), but it can refuse you one, and it is a single party to trust. Configure a second, independent endpoint to get the agreement check.",
    "se leen los pines de la cadena a través de UN solo punto de acceso RPC — sin comprobación cruzada. Ese proveedor por sí solo no puede suplantar un sitio (la dirección sigue viniendo del nodo), pero puede negarle uno, y es una única parte en la que confiar. Configure un segundo punto de acceso independiente para obtener la comprobación de acuerdo.",
    "odczyt pinów z łańcucha przez JEDEN punkt końcowy RPC — bez kontroli krzyżowej. Ten dostawca sam nie może podszyć się pod stronę (adres nadal pochodzi z węzła), ale może Ci jej odmówić i jest pojedynczą stroną, której trzeba ufać. Skonfiguruj drugi, niezależny punkt końcowy, aby uzyskać sprawdzenie zgodności.",
    "пины читаются из блокчейна через ОДНУ точку доступа RPC — без перекрёстной проверки. Этот провайдер в одиночку не может подделать сайт (адрес по-прежнему приходит от узла), но может отказать вам в нём, и это единственная сторона, которой приходится доверять. Настройте вторую, независимую точку доступа, чтобы получить проверку согласия."}},
  {"dropped_zones", {
    "filtr veřejných přípon: vyřazeno {zones} — autorita na ně není omezena (docs/admin-zone-list.md §3)",
    "Public-Suffix-Filter: verworfen {zones} — die Zertifizierungsstelle ist nicht darauf beschränkt (docs/admin-zone-list.md §3)",
    "public-suffix filter: dropped {zones} — the authority is not constrained to it (docs/admin-zone-list.md §3)",
    "filtro de sufijos públicos: descartado {zones} — la autoridad no queda limitada a ello (docs/admin-zone-list.md §3)",
    "filtr sufiksów publicznych: odrzucono {zones} — urząd nie jest do tego ograniczony (docs/admin-zone-list.md §3)",
    "фильтр публичных суффиксов: отброшено {zones} — удостоверяющий центр на это не ограничен (docs/admin-zone-list.md §3)"}},
  {"zones_one", {
    " — nyní jen {zones} —",
    " — derzeit nur {zones} —",
    " — currently just {zones} —",
    " — actualmente solo {zones} —",
    " — obecnie tylko {zones} —",
    " — сейчас только {zones} —"}},
  {"zones_many", {
    " — nyní {zones} —",
    " — derzeit {zones} —",
    " — currently {zones} —",
    " — actualmente {zones} —",
    " — obecnie {zones} —",
    " — сейчас {zones} —"}},
  {"zones_and", {"a", "und", "and", "y", "i", "и"}},
};
// clang-format on

const Entry* find_entry(std::string_view key) {
  for (const auto& e : kCatalogue)
    if (e.key == key) return &e;
  return nullptr;
}

}  // namespace texts_detail

using namespace texts_detail;

std::string normalise_lang(std::string_view lang) {
  std::string code = base::to_lower(base::trim_space(lang));
  for (char cut : {'.', '@', '_', '-'}) code = code.substr(0, code.find(cut));
  if (std::ranges::find(kLangs, code) == kLangs.end()) return "en";
  return code;
}

std::string say(std::string_view key, std::string_view lang) {
  const Entry* e = find_entry(key);
  if (e == nullptr) return {};
  std::string code = normalise_lang(lang);
  auto at = static_cast<std::size_t>(std::ranges::find(kLangs, code) - kLangs.begin());
  std::string_view text = e->text[at];
  return std::string(text.empty() ? e->text[2] : text);
}

std::vector<std::string_view> text_keys() {
  std::vector<std::string_view> keys;
  for (const auto& e : kCatalogue) keys.push_back(e.key);
  return keys;
}

std::vector<std::string> InstallConsent(const std::vector<std::string>& zones, std::string_view lang) {
  return {say("consent_1", lang), say("consent_2", lang),
          say("consent_limit_head", lang) + zoneList(zones, lang) + say("consent_limit_tail", lang),
          say("consent_4", lang)};
}

}  // namespace tavik::altls::ca
