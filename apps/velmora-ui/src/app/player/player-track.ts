/** One track handed to the stem player. */
export interface PlayerTrackInput {
  /** The text shown for the track. */
  readonly name: string;
  readonly path: string;
  readonly stemType: string;
  /** "#" and six hexadecimal digits. */
  readonly color: string;
  readonly isMaster: boolean;
}
