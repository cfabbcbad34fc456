import { describe, expect, it } from 'vitest'
import { proposeInstallFolder, pickerStartFolder } from '../../src/lib/folder.js'

describe('proposeInstallFolder', () => {
  it.each([
    ['C:\\', 'C:\\Valdren'],
    ['E:\\', 'E:\\Valdren'],
    ['C:', 'C:\\Valdren'],
    ['C:/', 'C:\\Valdren'],
    ['D:\\Games', 'D:\\Games\\Valdren'],
    ['D:\\Games\\', 'D:\\Games\\Valdren'],
    ['D:\\Games/', 'D:\\Games\\Valdren'],
    ['D:\\Games\\\\//', 'D:\\Games\\Valdren'],
    ['D:/Games/', 'D:/Games\\Valdren'],
    ['D:\\Program Files (x86)\\Játékok', 'D:\\Program Files (x86)\\Játékok\\Valdren'],
    ['\\\\server\\share\\', '\\\\server\\share\\Valdren'],
    ['D:\\Valdren', 'D:\\Valdren\\Valdren'],
    // the Linux build's picker answers POSIX paths
    ['/home/jatekos/Games', '/home/jatekos/Games/Valdren'],
    ['/home/jatekos/Games/', '/home/jatekos/Games/Valdren'],
    ['/', '/Valdren'],
    ['//', '/Valdren']
  ])('%s -> %s', (picked, proposed) => {
    expect(proposeInstallFolder(picked)).toBe(proposed)
  })
})

describe('where the folder picker opens', () => {
  it.each([
    ['C:\\Valdren', 'C:\\'],
    ['C:\\Games\\Valdren\\', 'C:\\Games'],
    ['D:/Games/Valdren', 'D:/Games'],
    ['\\\\server\\share\\Valdren', '\\\\server\\share'],
    ['/home/jatekos/Games/Valdren', '/home/jatekos/Games'],
    ['/Valdren', '/'],
    ['Valdren', undefined],
    ['', undefined],
    [false, undefined]
  ])('%j opens in %j', (folder, start) => {
    expect(pickerStartFolder(folder)).toBe(start)
  })
})
