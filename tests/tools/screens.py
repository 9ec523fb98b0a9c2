"""The screens Tonwick shows, row by row, as the tests expect to read them
back from a terminal or from DOS text memory."""

TITLE = [
    "                  Corvandelmistworks Proudly Presents",
    "                         Tonwick version 1.0",
    "",
    "",
    "",
    "                          By Pellinorvastrim",
    "",
    "",
    "",
    "Press any key to continue",
]

INSTRUCTIONS = [
    "Use < and > to adjust the frequincy",
    "ESC to abort, ENTER to load in background",
]
