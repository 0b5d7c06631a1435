#zelk_codepage comes with zelk_import through zelk_common; named here too so that the reader's
#tests link while the common library has no units yet.
set(ZELK_TEST_LIBS zelk_import zelk_codepage)
