// A document that leaves every pixel to what the window shows beneath the page.
console.log('VALDREN-TEST ' + JSON.stringify({ stage: 'loaded' }))
