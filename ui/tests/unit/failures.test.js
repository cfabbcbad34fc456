import { afterEach, describe, expect, it, vi } from 'vitest'
import { apiFailureText, failureText, playerText, TIMED_OUT, withDeadline } from '../../src/lib/failures.js'
import { repairFound } from '../../src/lib/progress.js'

afterEach(() => vi.restoreAllMocks())

describe('what a native failure says to the player', () => {
  it.each([
    ['No space left on device (os error 28)', 'Betelt a lemez. Szabadíts fel helyet, és próbáld újra.'],
    ['There is not enough space on the disk. (os error 112)', 'Betelt a lemez. Szabadíts fel helyet, és próbáld újra.'],
    ['Access is denied. (os error 5)', 'A launcher nem tud írni a telepítési mappába (hozzáférés megtagadva).'],
    ['Permission denied (os error 13)', 'A launcher nem tud írni a telepítési mappába (hozzáférés megtagadva).'],
    ['Hibas ellenorzoosszeg a csomagon (varva aa, kapott bb)', 'A letöltött csomag sérült (hibás ellenőrzőösszeg).'],
    ['ZIP hiba: invalid Zip archive: Could not find central directory end', 'A letöltött csomag sérült, nem lehet kicsomagolni.'],
    ['unsupported Zip archive: Password required to decrypt file', 'A letöltött csomag sérült, nem lehet kicsomagolni.'],
    ['Invalid checksum', 'A letöltött csomag sérült, nem lehet kicsomagolni.'],
    ['A telepitesi mappaban mar fut egy masik telepites vagy eltavolitas.', 'A telepítési mappában már fut egy másik telepítés vagy eltávolítás.'],
    ['Nincs beallitva telepitesi mappa.', 'Nincs beállítva telepítési mappa.'],
    [
      'Nincs eleg hely a lemezen: a telepiteshez kb. 2150,4 MB kell, de csak 812,0 MB szabad.',
      'Nincs elég hely a lemezen: a telepítéshez kb. 2150,4 MB kell, de csak 812,0 MB szabad. Szabadíts fel helyet, és próbáld újra.'
    ],
    ['Nincs eleg hely a lemezen: csak 0,3 MB szabad.', 'Nincs elég hely a lemezen: csak 0,3 MB szabad. Szabadíts fel helyet, és próbáld újra.'],
    [
      'Nincs eleg hely a lemezen: a telepiteshez kb. 9,2 MB kell (4,6 MB letoltes, 4,6 MB kicsomagolva), de csak 6,8 MB szabad.',
      'Nincs elég hely a lemezen: a telepítéshez kb. 9,2 MB kell (4,6 MB letöltés, 4,6 MB kicsomagolva), de csak 6,8 MB szabad. Szabadíts fel helyet, és próbáld újra.'
    ],
    [
      'Nincs eleg hely a lemezen: a telepiteshez kb. 9,2 MB kell (4,6 MB letoltes, 4,6 MB kicsomagolva), de csak 8,0 MB szabad (a felbehagyott letoltes 4,2 MB-javal egyutt).',
      'Nincs elég hely a lemezen: a telepítéshez kb. 9,2 MB kell (4,6 MB letöltés, 4,6 MB kicsomagolva), de csak 8,0 MB szabad (a félbehagyott letöltés 4,2 MB-jával együtt). Szabadíts fel helyet, és próbáld újra.'
    ],
    [
      'A javitas leallt: a teljes csomag letoltese utan is hibas maradt 2 fajl (MTA/core.dll, readme.txt), mert a csomag nem egyezik az ellenorzolistaval.',
      'A teljes csomag letöltése után is sérült maradt 2 fájl, mert a letöltőszerver csomagja nem egyezik az ellenőrzőlistájával. Ugyanezt a javítást a launcher csak akkor kínálja fel újra, ha a szerveren megváltozik a csomag vagy az ellenőrzőlista; addig szólj a közösség üzemeltetőinek.'
    ],
    ['A mappa nem teljes eleresi ut, ezert nem nyithato meg: --version', 'A mappa nem nyitható meg: nem teljes elérési út.'],
    ['A mappa nem letezik, ezert nem nyithato meg: C:\\Valdren', 'A mappa nem nyitható meg: nem létezik.'],
    ['Ervenytelen sebessegkorlat: 0 (0 es 10000 MB/s kozott lehet)', 'Érvénytelen sebességkorlát: 0,1 és 10000 MB/s közötti érték adható meg.'],
    ['A telepitesi mappa egy mas helyre mutato hivatkozas (link vagy csatlakozasi pont), ezert nem hasznalhato: C:\\Valdren', 'A telepítési mappa egy más helyre mutató hivatkozás (link), ezért nem használható. Válassz másik mappát.'],
    ['A telepitesi mappa egy masik felhasznaloi fiok tulajdona, ezert nem hasznalhato: C:\\Valdren', 'A telepítési mappa egy másik felhasználói fiók tulajdona, ezért nem használható. Válassz másik mappát.'],
    [
      'A telepitesi mappa vagy egy felette levo mappa egy masik felhasznaloi fiok tulajdona, ezert a jatek nem ellenorizheto es nem indithato: /srv/games',
      'A játék nem ellenőrizhető és nem indítható, mert ez a mappa egy másik felhasználói fiók tulajdona: /srv/games. Telepítsd a játékot egy saját mappádba.'
    ],
    [
      'A telepitesi mappaban vagy egy felette levo mappaban mas felhasznaloi fiokok is atnevezhetnek vagy lecserelhetnek fajlokat, ezert a jatek nem ellenorizheto es nem indithato: C:\\Games',
      'A játék nem ellenőrizhető és nem indítható, mert ebben a mappában más felhasználói fiókok is átnevezhetnek vagy lecserélhetnek fájlokat: C:\\Games. Telepítsd a játékot egy olyan mappába, amelybe csak te írhatsz.'
    ],
    ['A csomag tul nagy: 20000000000 bajt (legfeljebb 17179869184 bajt)', 'A letöltőszerver a megengedettnél nagyobb csomagot kínál, ezért a launcher nem tölti le.'],
    ['Nem engedelyezett letoltesi cim: https://evil.example/latest.json (csak https a kliens letoltoszerveren: https://dl.example)', 'A letöltés nem a közösség letöltőszerveréről jönne, ezért a launcher nem kezdi el.'],
    ['Nem talalhato: C:\\Valdren\\Multi Theft Auto.exe', 'A játék programja nem található a telepítési mappában.'],
    ['A kliens inditasa sikertelen: Access is denied. (os error 5)', 'A játékot nem sikerült elindítani.'],
    [
      'A kliens inditasa sikertelen: a Wine hibaval leallt (kilepesi kod: 1)',
      'A játék nem indult el: a Wine hibával leállt (kilépési kód: 1). A Wine utolsó üzenetei a naplófájlban vannak (Naplófájlok megnyitása a Beállításokban).'
    ],
    [
      'A kliens inditasa sikertelen: a Wine hibaval leallt (jelzes: 11)',
      'A játék nem indult el: a Wine hibával leállt (jelzés: 11). A Wine utolsó üzenetei a naplófájlban vannak (Naplófájlok megnyitása a Beállításokban).'
    ],
    [
      'Nem talalhato a Wine: a jatek inditasahoz Wine szukseges. Telepitsd (Debianon es Ubuntun): sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install wine wine32:i386',
      'A játék indításához Wine szükséges, de nem található. Telepítsd (Debianon és Ubuntun: sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install wine wine32:i386), majd próbáld újra.'
    ],
    [
      'A Wine nem tud 32 bites programot futtatni: /usr/bin/wine. Telepitsd a 32 bites Wine-t (Debianon es Ubuntun): sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install wine wine32:i386',
      'A játék 32 bites Windows-program, de a Wine (/usr/bin/wine) nem tud 32 bites programot futtatni. Telepítsd a 32 bites Wine-t (Debianon és Ubuntun: sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install wine wine32:i386), majd próbáld újra.'
    ],
    [
      'A Wine nem tud 32 bites programot futtatni: /home/j/Wine. 9.0/bin/wine64. Telepitsd a 32 bites Wine-t (Debianon es Ubuntun): sudo dpkg --add-architecture i386',
      'A játék 32 bites Windows-program, de a Wine (/home/j/Wine. 9.0/bin/wine64) nem tud 32 bites programot futtatni. Telepítsd a 32 bites Wine-t (Debianon és Ubuntun: sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install wine wine32:i386), majd próbáld újra.'
    ],
    [
      'A beallitott Wine nem futtathato: /opt/wine (os error 13)/bin/wine',
      'A beállításokban megadott Wine (wine_path) nem futtatható program: /opt/wine (os error 13)/bin/wine. Adj meg teljes elérési úttal egy Wine programot, vagy töröld a beállítást.'
    ],
    [
      'A beallitott Wine-elotag nem hasznalhato: prefix',
      'A beállításokban megadott Wine-előtag (wine_prefix) nem használható: prefix. Adj meg teljes elérési úttal egy mappát, vagy töröld a beállítást.'
    ],
    ['A Wine-elotag mappaja nem hozhato letre: Permission denied (os error 13)', 'A Wine-előtag mappáját nem sikerült létrehozni.'],
    ['error decoding response body', 'A kapcsolat megszakadt, vagy a szerver hibás választ adott.'],
    ['request or response body error', 'A kapcsolat megszakadt.'],
    ['error sending request for url (http://127.0.0.1:9/data/latest.json)', 'Nem sikerült elérni a letöltőszervert.'],
    ['error following redirect for url (http://x/)', 'Nem sikerült elérni a letöltőszervert.'],
    [
      'error sending request for url (https://dl.example/data/latest.json): via proxy 10.0.0.1:3128',
      'Nem sikerült elérni a letöltőszervert a beállított proxyn (10.0.0.1:3128) keresztül. Ellenőrizd a proxybeállítást.'
    ],
    [
      'error sending request for url (https://dl.example/x): via proxy 10.0.0.1:3128 (it answered 407 to CONNECT)',
      'Nem sikerült elérni a letöltőszervert a beállított proxyn (10.0.0.1:3128) keresztül. Ellenőrizd a proxybeállítást.'
    ],
    [
      'error sending request for url (https://dl.example/x): the system proxy setting was not used (the proxy setting is not understood: malformed proxy entry: p:x)',
      'Nem sikerült elérni a letöltőszervert, és a Windows proxybeállítását sem lehetett követni. Ellenőrizd a proxybeállítást.'
    ],
    ['HTTP 404 Not Found - http://127.0.0.1/client.zip', 'A letöltőszerver hibát jelzett.'],
    ['builder error', 'Hibás a letöltés címe.'],
    [TIMED_OUT, TIMED_OUT],
    ['Valami egészen más', 'Valami egészen más'],
    ['', 'Ismeretlen hiba történt.']
  ])('%j', (native, sentence) => {
    expect(playerText(native)).toBe(sentence)
  })

  it('names what failed, adds the HTTP status, and keeps the original for the console', () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(failureText('A frissítés', 'HTTP 503 Service Unavailable - http://x/c.zip')).toBe(
      'A frissítés nem sikerült. A letöltőszerver hibát jelzett (HTTP 503).'
    )
    expect(log).toHaveBeenCalledWith('A frissítés: HTTP 503 Service Unavailable - http://x/c.zip')
  })

  it('tells a community API that answered with an error from one that did not answer', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(apiFailureText('A hírek betöltése', { code: 'ERR_BAD_RESPONSE', status: 502 })).toBe(
      'A hírek betöltése nem sikerült. A közösségi szerver hibát jelzett (HTTP 502).'
    )
    expect(apiFailureText('A hírek betöltése', { code: 'ERR_NETWORK', status: null })).toBe(
      'A hírek betöltése nem sikerült. A közösségi szerver nem érhető el, vagy nem válaszolt időben.'
    )
    expect(apiFailureText('A hírek betöltése', new Error('A hírek oldala nem a várt formában érkezett.'))).toBe(
      'A hírek betöltése nem sikerült. A közösségi szerver hibás választ adott.'
    )
  })

  it('hands every sentence it makes to the launcher log, and works on without a native side', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const invoke = vi.fn(() => Promise.reject('Command log_page_failure not found'))
    window.__VALDREN_IPC__ = { invoke }
    try {
      const sentence = failureText('A letöltés', 'No space left on device (os error 28)')
      const api = apiFailureText('A statisztika betöltése', { status: 500 })
      expect(invoke.mock.calls).toEqual([
        ['log_page_failure', { text: sentence }],
        ['log_page_failure', { text: api }]
      ])
      await Promise.resolve()  // the refused call is swallowed, not left unhandled
    } finally {
      delete window.__VALDREN_IPC__
    }
    expect(failureText('A letöltés', 'x')).toBe('A letöltés nem sikerült. x')
  })
})

describe('withDeadline', () => {
  it('gives up a promise that does not settle in time, and passes on one that does', async () => {
    vi.useFakeTimers()
    try {
      const stuck = withDeadline(new Promise(() => {}), 1000)
      const check = expect(stuck).rejects.toBe(TIMED_OUT)
      await vi.advanceTimersByTimeAsync(1000)
      await check
      await expect(withDeadline(Promise.resolve(7), 1000)).resolves.toBe(7)
      await expect(withDeadline(Promise.reject('x'), 1000)).rejects.toBe('x')
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('repairFound', () => {
  it.each([
    [{ mismatched: ['a'], missing: [] }, 'Az ellenőrzés 1 sérült fájlt talált.'],
    [{ mismatched: [], missing: ['a', 'b'] }, 'Az ellenőrzés 2 hiányzó fájlt talált.'],
    [{ mismatched: ['a', 'b', 'c'], missing: ['d'] }, 'Az ellenőrzés 3 sérült és 1 hiányzó fájlt talált.'],
    [null, 'Az ellenőrzés sérült vagy hiányzó fájlokat talált.'],
    [{ ok: false, error: 'x' }, 'Az ellenőrzés sérült vagy hiányzó fájlokat talált.']
  ])('%j', (result, line) => {
    expect(repairFound(result)).toBe(line)
  })
})
