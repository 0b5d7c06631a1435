#zelk_codepage comes with zelk_import through zelk_common; named here too so that the reader's
#tests link while the common library has no units yet. libexpat is the second, independent parser
#that the reader is judged against (xml_differential.h).
find_package(EXPAT REQUIRED)
set(ZELK_TEST_LIBS zelk_import zelk_codepage EXPAT::EXPAT)
