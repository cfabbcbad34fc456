// What a failed native operation says to the player. The native texts are the HTTP client's English
// kinds, the launcher's own texts without accents and the system's error messages; the player gets a
// plain Hungarian sentence, and the original goes to the developer console. Every sentence made here is
// shown, so it also goes to the launcher's log, which the player can send to the helpers.
import { logPageFailure } from '../commands.js'

// Checked in order; the first pattern that matches the native text gives the sentence. The game's
// start comes first: its text carries a system error of its own.
const RULES = [
  [
    /^Nincs eleg hely a lemezen: (?:a telepiteshez kb\. ([\d,]+) MB kell(?: \(([\d,]+) MB letoltes, ([\d,]+) MB kicsomagolva\))?, de )?csak ([\d,]+) MB szabad(?: \(a felbehagyott letoltes ([\d,]+) MB-javal egyutt\))?/,
    (m) => {
      const free = `csak ${m[4]} MB szabad${m[5] ? ` (a félbehagyott letöltés ${m[5]} MB-jával együtt)` : ''}`
      const needed = m[1] ? `a telepítéshez kb. ${m[1]} MB kell${m[2] ? ` (${m[2]} MB letöltés, ${m[3]} MB kicsomagolva)` : ''}, de ` : ''
      return `Nincs elég hely a lemezen: ${needed}${free}. Szabadíts fel helyet, és próbáld újra.`
    }
  ],
  [/^A javitas leallt: .*hibas maradt (\d+) fajl/s, (m) => repairStoppedText(Number(m[1]))],
  [/^A mappa nem teljes eleresi ut/, 'A mappa nem nyitható meg: nem teljes elérési út.'],
  [/^A mappa nem letezik/, 'A mappa nem nyitható meg: nem létezik.'],
  [/^Ervenytelen sebessegkorlat/, 'Érvénytelen sebességkorlát: 0,1 és 10000 MB/s közötti érték adható meg.'],
  [/^Nem talalhato: /, 'A játék programja nem található a telepítési mappában.'],
  [
    /^A kliens inditasa sikertelen: a Wine hibaval leallt \((kilepesi kod|jelzes): (\d+)\)/,
    (m) =>
      `A játék nem indult el: a Wine hibával leállt (${m[1] === 'jelzes' ? 'jelzés' : 'kilépési kód'}: ${m[2]}). A Wine utolsó üzenetei a naplófájlban vannak (Naplófájlok megnyitása a Beállításokban).`
  ],
  [/^A kliens inditasa sikertelen/, 'A játékot nem sikerült elindítani.'],
  [
    /^Nem talalhato a Wine/,
    'A játék indításához Wine szükséges, de nem található. Telepítsd (Debianon és Ubuntun: sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install wine wine32:i386), majd próbáld újra.'
  ],
  [
    /^A Wine nem tud 32 bites programot futtatni: (.*?)\. Telepitsd a 32 bites Wine-t/s,
    (m) =>
      `A játék 32 bites Windows-program, de a Wine (${m[1]}) nem tud 32 bites programot futtatni. Telepítsd a 32 bites Wine-t (Debianon és Ubuntun: sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install wine wine32:i386), majd próbáld újra.`
  ],
  [
    /^A beallitott Wine nem futtathato: (.*)$/s,
    (m) => `A beállításokban megadott Wine (wine_path) nem futtatható program: ${m[1]}. Adj meg teljes elérési úttal egy Wine programot, vagy töröld a beállítást.`
  ],
  [
    /^A beallitott Wine-elotag nem hasznalhato: (.*)$/s,
    (m) => `A beállításokban megadott Wine-előtag (wine_prefix) nem használható: ${m[1]}. Adj meg teljes elérési úttal egy mappát, vagy töröld a beállítást.`
  ],
  [/^A Wine-elotag mappaja nem hozhato letre/, 'A Wine-előtag mappáját nem sikerült létrehozni.'],
  [/\(os error (28|39|112)\)/, 'Betelt a lemez. Szabadíts fel helyet, és próbáld újra.'],
  [/\(os error (5|13)\)/, 'A launcher nem tud írni a telepítési mappába (hozzáférés megtagadva).'],
  [/^Hibas ellenorzoosszeg/, 'A letöltött csomag sérült (hibás ellenőrzőösszeg).'],
  [/^ZIP hiba: |^(invalid|unsupported) Zip archive: |^Invalid checksum/, 'A letöltött csomag sérült, nem lehet kicsomagolni.'],
  [
    /^A telepitesi mappa vagy egy felette levo mappa egy masik felhasznaloi fiok tulajdona, ezert a jatek nem ellenorizheto es nem indithato: (.*)$/s,
    (m) => `A játék nem ellenőrizhető és nem indítható, mert ez a mappa egy másik felhasználói fiók tulajdona: ${m[1]}. Telepítsd a játékot egy saját mappádba.`
  ],
  [
    /^A telepitesi mappaban vagy egy felette levo mappaban mas felhasznaloi fiokok is atnevezhetnek vagy lecserelhetnek fajlokat, ezert a jatek nem ellenorizheto es nem indithato: (.*)$/s,
    (m) => `A játék nem ellenőrizhető és nem indítható, mert ebben a mappában más felhasználói fiókok is átnevezhetnek vagy lecserélhetnek fájlokat: ${m[1]}. Telepítsd a játékot egy olyan mappába, amelybe csak te írhatsz.`
  ],
  [/^A telepitesi mappa egy mas helyre mutato hivatkozas/, 'A telepítési mappa egy más helyre mutató hivatkozás (link), ezért nem használható. Válassz másik mappát.'],
  [/^A telepitesi mappa egy masik felhasznaloi fiok tulajdona/, 'A telepítési mappa egy másik felhasználói fiók tulajdona, ezért nem használható. Válassz másik mappát.'],
  [/^A csomag tul nagy/, 'A letöltőszerver a megengedettnél nagyobb csomagot kínál, ezért a launcher nem tölti le.'],
  [/^Nem engedelyezett letoltesi cim/, 'A letöltés nem a közösség letöltőszerveréről jönne, ezért a launcher nem kezdi el.'],
  [/^A telepitesi mappaban mar fut/, 'A telepítési mappában már fut egy másik telepítés vagy eltávolítás.'],
  [/^Nincs beallitva telepitesi mappa/, 'Nincs beállítva telepítési mappa.'],
  [/^error decoding response body/, 'A kapcsolat megszakadt, vagy a szerver hibás választ adott.'],
  [/^request or response body error/, 'A kapcsolat megszakadt.'],
  [
    /^(?:error sending request|error following redirect).*: via proxy (\S+)/,
    (m) => `Nem sikerült elérni a letöltőszervert a beállított proxyn (${m[1]}) keresztül. Ellenőrizd a proxybeállítást.`
  ],
  [
    /^(?:error sending request|error following redirect).*: the system proxy setting was not used/,
    'Nem sikerült elérni a letöltőszervert, és a Windows proxybeállítását sem lehetett követni. Ellenőrizd a proxybeállítást.'
  ],
  [/^(error sending request|error following redirect)/, 'Nem sikerült elérni a letöltőszervert.'],
  [/^HTTP \d{3}|^HTTP status (client|server) error/, 'A letöltőszerver hibát jelzett.'],
  [/^builder error/, 'Hibás a letöltés címe.']
]

export const TIMED_OUT = 'A szerver nem válaszolt időben.'

// A repair that the whole package could not mend: said the same way after the run and when the check
// finds that nothing has changed on the server since.
export function repairStoppedText(count) {
  return `A teljes csomag letöltése után is sérült maradt ${count} fájl, mert a letöltőszerver csomagja nem egyezik az ellenőrzőlistájával. Ugyanezt a javítást a launcher csak akkor kínálja fel újra, ha a szerveren megváltozik a csomag vagy az ellenőrzőlista; addig szólj a közösség üzemeltetőinek.`
}

// Whether a native failure text is that of such a repair: trying it again would end the same way.
export function isRepairStopped(native) {
  return String(native ?? '').startsWith('A javitas leallt: ')
}

// The sentence for a native failure text; a text none of the rules knows is shown as it came.
export function playerText(native) {
  const text = String(native ?? '').trim()
  for (const [pattern, sentence] of RULES) {
    const match = pattern.exec(text)
    if (match) return typeof sentence === 'function' ? sentence(match) : sentence
  }
  return text === '' ? 'Ismeretlen hiba történt.' : text
}

// The HTTP status of an "HTTP 404 Not Found - address" text, for the sentence's end.
function httpStatus(native) {
  const m = /^HTTP (\d{3})/.exec(String(native ?? ''))
  return m ? ` (HTTP ${m[1]})` : ''
}

// The sentence with what the player was doing in front of it: "A letöltés nem sikerült: ...".
export function failureText(action, native) {
  console.error(`${action}: ${native}`)
  const sentence = playerText(native)
  const status = httpStatus(native)
  return shown(`${action} nem sikerült. ${status ? sentence.replace(/\.$/, `${status}.`) : sentence}`)
}

// A failure sentence on its way to the player, kept in the launcher's log as well.
export function shown(text) {
  logPageFailure(text)
  return text
}

// Settles like `promise`, or rejects with TIMED_OUT once `ms` have passed without an answer. The
// operation itself runs on; only the waiting stops.
export function withDeadline(promise, ms) {
  let timer
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(TIMED_OUT), ms)
  })
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer))
}

// The sentence for a failed request to the community API (an ApiFailure of api.js).
export function apiFailureText(subject, err) {
  console.error(`${subject}: ${err?.body ?? err?.message ?? err}`)
  const reason =
    typeof err?.status === 'number'
      ? `A közösségi szerver hibát jelzett (HTTP ${err.status}).`
      : err?.code
        ? 'A közösségi szerver nem érhető el, vagy nem válaszolt időben.'
        : 'A közösségi szerver hibás választ adott.'
  return shown(`${subject} nem sikerült. ${reason}`)
}
