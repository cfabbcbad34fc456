// The settings view's message boxes: all of them titled "Valdren", of the error kind but for the one
// that says the uninstall is done.

export const MESSAGE_OPTIONS = { title: 'Valdren', kind: 'error' }
export const DONE_OPTIONS = { title: 'Valdren', kind: 'info' }

export const UNINSTALLED_TEXT = 'A Valdren kliens eltávolítása kész.'

export const FOLDER_PICKER_TITLE = 'Válaszd ki a telepítési útvonalat'

export const writeCheckFailedText = (error) => `Nem sikerült ellenőrizni a mappa jogosultságát.\n\n${error}`

// The folder the player cannot write to, named. Linux has no administrator to run as: the way on there
// is a folder of the player's own, or the owner's permission, which `ls -ld` shows.
export function accessDeniedText(folder) {
  const path = String(folder)
  const denied = `A launcher nem tud telepíteni ide: ${path} (hozzáférés megtagadva).\n\n`
  if (!path.startsWith('/')) return denied + 'Válassz másik telepítési helyet, vagy futtasd a launchert rendszergazdaként.'
  const parent = path.replace(/\/+$/, '').replace(/\/[^/]*$/, '') || '/'
  return (
    denied +
    'A felhasználódnak nincs írási joga ehhez a mappához. Válassz egy helyet a saját mappádon belül (például ~/Games), ' +
    `vagy kérd meg a mappa tulajdonosát, hogy adjon írási jogot. A tulajdonost és a jogokat ez a parancs mutatja: ls -ld "${parent}"`
  )
}

export const OPEN_FOLDER_FAILED_TEXT = 'Hiba történt a mappa megnyitása közben!'

export const OPEN_LOG_FOLDER_FAILED_TEXT = 'Hiba történt a naplófájlok mappájának megnyitása közben!'

export const WINE_PICKER_TITLE = 'Válaszd ki a Wine programot'
export const WINE_PREFIX_PICKER_TITLE = 'Válaszd ki a Wine-előtag mappáját'
export const wineSaveFailedText = (error) => `Nem sikerült menteni a Wine beállítását.\n\n${error}`
