// A short cooking-video transcript with its French translation: realistic cue
// lengths for the editor page's tests and the long-project benchmark, which repeat
// it as often as they need cues.
export const SENTENCES = [
  ["Welcome back to the channel,", "Bon retour sur la chaîne,"],
  ["today we are looking at sourdough bread.", "aujourd'hui, nous parlons du pain au levain."],
  ["It takes about three days from start to finish;", "Il faut environ trois jours du début à la fin ;"],
  ["most of that is just waiting.", "la plupart du temps, on attend."],
  ["First, feed your starter the night before.", "D'abord, nourrissez votre levain la veille."],
  ["You want it bubbly and doubled in size.", "Il doit être bien bullé et avoir doublé de volume."],
  ["Mix the flour and water and let it rest for an hour.", "Mélangez la farine et l'eau, laissez reposer une heure."],
  ["This step is called the autolyse.", "Cette étape s'appelle l'autolyse."],
  ["Then add the starter and the salt,", "Ajoutez ensuite le levain et le sel,"],
  ["and squeeze it through your fingers.", "et pressez la pâte entre vos doigts."],
];
